// The contrast of colours and the focus ring's colours over the controls and
// pages of both schemes.
#include <QColor>
#include <gtest/gtest.h>

#include "app/ui/contrast.h"

namespace kolv {
namespace {

QColor rgb(QRgb argb) { return QColor::fromRgba(argb); }

TEST(Contrast, RatiosAsTheGuidelinesMeasureThem) {
  struct Case {
    QRgb a, b;
    double ratio;
  };
  const Case cases[] = {
      {0xFF000000, 0xFFFFFFFF, 21.0},  {0xFFFFFFFF, 0xFF000000, 21.0}, {0xFF777777, 0xFF777777, 1.0},
      {0xFF767676, 0xFFFFFFFF, 4.54},  {0xFF949494, 0xFFFFFFFF, 3.03}, {0xFF959595, 0xFFFFFFFF, 2.995},
      {0xFFF6CA2F, 0xFF000000, 13.41}, {0xFFF6CA2F, 0xFFF5F5F7, 1.44},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(ui::contrast(rgb(c.a), rgb(c.b)), c.ratio, 0.005) << std::hex << c.a << " on " << c.b;
}

TEST(Contrast, ATranslucentColourLiesOverWhatIsUnder) {
  EXPECT_EQ(ui::over(rgb(0x80FFFFFF), rgb(0xFF000000)).rgb(), QColor(128, 128, 128).rgb());
  EXPECT_EQ(ui::over(rgb(0xFF102030), rgb(0xFFFFFFFF)).rgb(), rgb(0xFF102030).rgb());
  EXPECT_EQ(ui::over(rgb(0x00102030), rgb(0xFF405060)).rgb(), rgb(0xFF405060).rgb());
}

// Every control of both schemes: the ring stands 3:1 from the page and from
// the control, and is one colour wherever one colour can do both.
TEST(FocusRing, StandsOutFromThePageAndTheControlInBothSchemes) {
  const QRgb accent = 0xFFF6CA2F, ink = 0xFF0B0B0F, light = 0xFFF5F5F7, white = 0xFFFFFFFF;
  struct Case {
    const char* what;
    bool dark;
    QRgb fill, behind;
    QRgb outer, inner;
  };
  const Case cases[] = {
      {"light: a text button on the page", false, 0x00000000, light, ink, ink},
      {"light: the accent button", false, accent, light, ink, ink},
      {"light: the chosen side-bar item", false, accent, light, ink, ink},
      {"light: a row in a card", false, 0x00000000, white, ink, ink},
      {"dark: a text button on the page", true, 0x00000000, 0xFF000000, accent, accent},
      {"dark: the accent button", true, accent, 0xFF000000, accent, ink},
      {"dark: the accent button in a dialog", true, accent, 0xFF2C2C2E, accent, ink},
      {"dark: the chosen side-bar item", true, 0x33F6CA2F, 0xFF000000, accent, accent},
      {"dark: a row in a card", true, 0x00000000, 0xFF1C1C1E, accent, accent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ui::Scheme scheme = ui::appTheme(c.dark);
    const ui::Ring ring = ui::focusRing(scheme, rgb(c.fill), rgb(c.behind));
    EXPECT_EQ(ring.outer.rgba(), c.outer);
    EXPECT_EQ(ring.inner.rgba(), c.inner);
    const QColor page = rgb(c.behind), body = ui::over(rgb(c.fill), page);
    EXPECT_GE(ui::contrast(ring.outer, page), 3.0);
    EXPECT_GE(ui::contrast(ring.inner, body), 3.0);
    if (ring.inner != ring.outer) EXPECT_GE(ui::contrast(ring.inner, ring.outer), 3.0);
  }
}

// 3:1 is enough and a hair less is not: the first colour that reaches it
// is taken; where none does, the closest.
TEST(FocusRing, TakesTheFirstColourThatReachesThreeToOne) {
  ui::Scheme s = ui::appTheme(false);
  s.surface = rgb(0xFFFFFFFF);
  s.onSurface = rgb(0xFF767676);
  s.onPrimary = rgb(0xFF000000);
  struct Case {
    QRgb accent;
    QRgb ring;
  };
  const Case cases[] = {
      {0xFF949494, 0xFF949494},  // 3.03
      {0xFF959595, 0xFF767676},  // 2.995: the next, at 4.54
  };
  for (const Case& c : cases) {
    s.primary = rgb(c.accent);
    const ui::Ring ring = ui::focusRing(s, rgb(0x00000000), rgb(0xFFFFFFFF));
    EXPECT_EQ(ring.outer.rgba(), c.ring) << std::hex << c.accent;
    EXPECT_EQ(ring.inner.rgba(), c.ring) << std::hex << c.accent;
  }
  // Nothing reaches it on a mid grey: the closest of the four, and within
  // it the one closest to telling itself from both.
  s.primary = rgb(0xFF808080);
  s.onSurface = rgb(0xFF707070);
  s.onPrimary = rgb(0xFF909090);
  s.surface = rgb(0xFF7C7C7C);
  const ui::Ring none = ui::focusRing(s, rgb(0xFF787878), rgb(0xFF787878));
  EXPECT_EQ(none.outer.rgba(), 0xFF909090u);
  EXPECT_EQ(none.inner.rgba(), 0xFF707070u);
}

}  // namespace
}  // namespace kolv
