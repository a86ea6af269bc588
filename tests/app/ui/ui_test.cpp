// The UI kit's pure helpers: marks and flags, text styles, the desktop's
// look settings, the brand outline.
#include <QDBusVariant>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>

#include "app/ui/appearance.h"
#include "app/ui/cat_mark.h"
#include "app/ui/ui.h"

namespace kolv {
namespace {

// A flag is two regional indicators, each stored as a surrogate pair, so this string is four
// QChars long and not two.
const QString kDe = QStringLiteral("🇩🇪");
const QString kBoltVs = QStringLiteral("⚡️");  // with U+FE0F

// A text can be a flag and still have no code: one indicator or three pass isFlag, but flagCode
// gives nothing for them. A trailing space makes both say no.
TEST(Flags, RecognisesFlagsAndTheirCodes) {
  struct Case {
    QString text;
    bool flag;
    std::optional<QString> code;
  };
  const Case cases[] = {
      {kDe, true, QStringLiteral("de")},
      {QStringLiteral("🇷🇺"), true, QStringLiteral("ru")},
      {QStringLiteral("🇦🇿"), true, QStringLiteral("az")},
      {QStringLiteral("🇩"), true, std::nullopt},      // one indicator
      {QStringLiteral("🇩🇪🇫"), true, std::nullopt},  // three
      {QStringLiteral("DE"), false, std::nullopt},
      {QString(), false, std::nullopt},
      {kDe + " ", false, std::nullopt},
      {QStringLiteral("🌐"), false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::isFlag(c.text), c.flag) << c.text.toStdString();
    EXPECT_EQ(ui::flagCode(c.text), c.code) << c.text.toStdString();
  }
}

// With a mark, the rest loses its outer spaces; without one, the text comes back whole. No space
// is needed after a mark, as the thumb row shows.
TEST(Marks, SplitsALeadingSymbolFromTheName) {
  struct Case {
    QString text, mark, rest;
  };
  const Case cases[] = {
      {QStringLiteral("🌐 Авто"), QStringLiteral("🌐"), QStringLiteral("Авто")},
      {kDe + "  Германия ", kDe, QStringLiteral("Германия")},
      {QStringLiteral("Германия"), QString(), QStringLiteral("Германия")},
      {QStringLiteral(" Германия "), QString(), QStringLiteral(" Германия ")},  // not trimmed
      {QStringLiteral("⚡"), QString(), QStringLiteral("⚡")},                   // one character
      {QStringLiteral("→ Дальше"), QStringLiteral("→"), QStringLiteral("Дальше")},
      {kBoltVs + " Быстрый", kBoltVs, QStringLiteral("Быстрый")},
      // A joined emoji and one with a skin tone are single characters.
      {QStringLiteral("🏳️‍🌈 Радуга"), QStringLiteral("🏳️‍🌈"), QStringLiteral("Радуга")},
      {QStringLiteral("👍🏽Да"), QStringLiteral("👍🏽"), QStringLiteral("Да")},
      {QStringLiteral("★ Звезда"), QString(), QStringLiteral("★ Звезда")},  // U+2605 is in range
      {QStringLiteral("1 сервер"), QString(), QStringLiteral("1 сервер")},
      {QString(), QString(), QString()},
  };
  for (const Case& c : cases) {
    const ui::Split got = ui::splitMark(c.text);
    if (c.text.startsWith(QChar(0x2605))) {
      // The star lies in the symbol block, so it is a mark too.
      EXPECT_EQ(got, (ui::Split{QStringLiteral("★"), QStringLiteral("Звезда")}));
      continue;
    }
    EXPECT_EQ(got, (ui::Split{c.mark, c.rest})) << c.text.toStdString();
  }
}

// A bolt behind a flag pushes the flag out: flag, bolt, "Obhod" gives the bolt and "Obhod". A lone
// bolt becomes the mark with an empty name, where splitMark leaves it in the rest.
TEST(Marks, ABoltThatLeadsTheNameBecomesTheMark) {
  struct Case {
    QString text, mark, name;
  };
  // This bolt lacks U+FE0F. The row with kBoltVs after a flag expects this shorter form back,
  // while a bolt that opens the text keeps its selector.
  const QString bolt = QStringLiteral("⚡");
  const Case cases[] = {
      {kBoltVs + " Obhod", kBoltVs, QStringLiteral("Obhod")},
      {kDe + " " + kBoltVs + " Obhod", bolt, QStringLiteral("Obhod")},
      {kDe + " " + bolt + " Obhod", bolt, QStringLiteral("Obhod")},
      {kDe + " Германия", kDe, QStringLiteral("Германия")},
      {QStringLiteral("Германия"), QString(), QStringLiteral("Германия")},
      {bolt, bolt, QString()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ui::locationName(c.text), (ui::Split{c.mark, c.name})) << c.text.toStdString();
}

// The bolt gives the same icon with or without U+FE0F, since locationName can return either form.
// An unknown or empty mark gives an empty icon name.
TEST(Marks, KnownSymbolsHaveIcons) {
  struct Case {
    QString mark, icon;
    bool onAccent;
  };
  const Case cases[] = {
      {QStringLiteral("🌐"), QStringLiteral("public"), false},
      {QStringLiteral("🎮"), QStringLiteral("sports_esports"), false},
      {QStringLiteral("⚡"), QStringLiteral("bolt"), true},
      {kBoltVs, QStringLiteral("bolt"), true},
      {QStringLiteral("🛡️"), QStringLiteral("shield"), false},
      {QStringLiteral("🔬"), QStringLiteral("science"), false},
      {QStringLiteral("🧪"), QStringLiteral("science"), false},
      {QStringLiteral("🦄"), QString(), false},
      {QString(), QString(), false},
  };
  for (const Case& c : cases) {
    const ui::Symbol s = ui::symbolOf(c.mark);
    EXPECT_EQ(s.icon, c.icon) << c.mark.toStdString();
    EXPECT_EQ(s.onAccent, c.onAccent) << c.mark.toStdString();
  }
}

TEST(TextStyles, HeadingSpacingWeightAndHeight) {
  struct Case {
    double size, spacing;
  };
  // The rows fit two rates: -0.03 of the size from 22 up (22 gives -0.66) and -0.015 below it (16
  // gives -0.24). The 21.9 row pins the step: the larger rate would make it -0.657.
  for (const Case& c : {Case{22, -0.66}, Case{24, -0.72}, Case{16, -0.24}, Case{21.9, -0.3285}}) {
    const ui::TextStyle s = ui::head(c.size);
    EXPECT_NEAR(s.letterSpacing, c.spacing, 1e-9) << c.size;
    EXPECT_EQ(s.family, "Inter Display");
    EXPECT_EQ(s.weight, 600);
    EXPECT_DOUBLE_EQ(s.lineHeight, 1.2);
    EXPECT_FALSE(s.color);
  }
  const ui::TextStyle given = ui::head(17, QColor("#112233"), 1.3, 700);
  EXPECT_EQ(given.weight, 700);
  EXPECT_DOUBLE_EQ(given.lineHeight, 1.3);
  EXPECT_EQ(given.color, QColor("#112233"));

  const QColor muted("#66666C");
  EXPECT_DOUBLE_EQ(ui::muted(muted).size, 14);
  const ui::TextStyle small = ui::muted(muted, 13);
  EXPECT_DOUBLE_EQ(small.size, 13);
  EXPECT_DOUBLE_EQ(small.lineHeight, 1.35);
  EXPECT_EQ(small.color, muted);
  EXPECT_TRUE(small.family.isEmpty());
}

TEST(TextStyles, TextFactorAndTheRowBreak) {
  struct Case {
    double scale, factor;
  };
  // The factor follows the scale up to 1.5 and stays there, so 2.0 gives 1.5. Zero, negatives and
  // NaN count as 1. NaN has its own row because ordered comparisons with it are false, so a test
  // like scale <= 0 would let it through.
  for (const Case& c : {Case{1.0, 1.0}, Case{1.2, 1.2}, Case{1.5, 1.5}, Case{2.0, 1.5},
                        Case{0.8, 0.8}, Case{0, 1.0}, Case{-1, 1.0}, Case{std::nan(""), 1.0}})
    EXPECT_DOUBLE_EQ(ui::textFactor(c.scale), c.factor) << c.scale;

  struct Row {
    double width, factor;
    bool narrow;
  };
  // The rows agree with a limit of 280 times the factor, the limit itself not being narrow: at 1.2
  // it is 336, so a width of 300 breaks there but not at 1.0.
  for (const Row& r : {Row{250, 1.0, true}, Row{300, 1.0, false}, Row{280, 1.0, false},
                       Row{300, 1.2, true}, Row{336, 1.2, false}})
    EXPECT_EQ(ui::rowNarrow(r.width, r.factor), r.narrow) << r.width << " " << r.factor;
}

TEST(Scheme, LightAndDarkDifferOnlyWhereTheTableSays) {
  const ui::Scheme light = ui::appTheme(false), dark = ui::appTheme(true);
  struct Case {
    const char* role;
    QColor ui::Scheme::*field;
    // Values are 0xAARRGGBB. Alpha matters for soft, the same yellow at 0x33 (51/255, a fifth) on
    // light and 0x1A (26/255, about a tenth) on dark.
    QRgb light, dark;
  };
  const Case cases[] = {
      {"primary", &ui::Scheme::primary, 0xFFF6CA2F, 0xFFF6CA2F},
      {"onPrimary", &ui::Scheme::onPrimary, 0xFF0B0B0F, 0xFF0B0B0F},
      {"secondary", &ui::Scheme::secondary, 0xFFF6CA2F, 0xFFF6CA2F},
      {"onSecondary", &ui::Scheme::onSecondary, 0xFF0B0B0F, 0xFF0B0B0F},
      {"tertiary", &ui::Scheme::tertiary, 0xFF1F7A3D, 0xFF4CD080},
      {"onTertiary", &ui::Scheme::onTertiary, 0xFFFFFFFF, 0xFF0B0B0F},
      {"error", &ui::Scheme::error, 0xFFB42318, 0xFFFF7A70},
      {"onError", &ui::Scheme::onError, 0xFFFFFFFF, 0xFF0B0B0F},
      {"surface", &ui::Scheme::surface, 0xFFF5F5F7, 0xFF000000},
      {"onSurface", &ui::Scheme::onSurface, 0xFF0B0B0F, 0xFFF5F5F7},
      {"surfaceContainer", &ui::Scheme::surfaceContainer, 0xFFFFFFFF, 0xFF1C1C1E},
      {"surfaceContainerHigh", &ui::Scheme::surfaceContainerHigh, 0xFFFFFFFF, 0xFF2C2C2E},
      {"surfaceContainerHighest", &ui::Scheme::surfaceContainerHighest, 0xFFE9E9ED, 0xFF3A3A3C},
      {"onSurfaceVariant", &ui::Scheme::onSurfaceVariant, 0xFF66666C, 0xFFA1A1A8},
      {"outline", &ui::Scheme::outline, 0xFFC7C7CC, 0xFF545458},
      {"outlineVariant", &ui::Scheme::outlineVariant, 0xFFE5E5EA, 0xFF2C2C2E},
      {"warn", &ui::Scheme::warn, 0xFF9A6700, 0xFFF2C14E},
      {"soft", &ui::Scheme::soft, 0x33F6CA2F, 0x1AF6CA2F},
      {"third", &ui::Scheme::third, 0xFFE9E9ED, 0xFF161618},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((light.*c.field).rgba(), c.light) << c.role;
    EXPECT_EQ((dark.*c.field).rgba(), c.dark) << c.role;
  }
  // Two calls with the same brightness agree; a change tells its listeners.
  EXPECT_EQ(ui::appTheme(true).surface, dark.surface);
  // A new theme has to start light: the first setDark(true) then counts as a change, and the
  // second, with nothing to change, must stay silent.
  ThemeBase theme;
  int changes = 0;
  QObject::connect(&theme, &ThemeBase::schemeChanged, [&] { ++changes; });
  theme.setDark(true);
  theme.setDark(true);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(theme.onSurface().rgba(), 0xFFF5F5F7);
}

// Sand falls until 0.78 of the time, then the glass turns over the remaining 0.22. A part with
// nothing to draw is an empty polygon, which is how the loop tells what is visible.
TEST(Hourglass, SandRunsThenTheGlassTurns) {
  constexpr double S = 50, h = 0.36 * S;
  struct Case {
    double t;
    bool upper, lower, stream;
    // Share of the turn done: 0.89 gives (0.89 - 0.78) / 0.22 = 0.5.
    double turn;
  };
  const Case cases[] = {
      {0, true, false, false, 0},   // full upper bulb, nothing below
      {0.4, true, true, true, 0},   // the still picture: sand running
      {0.78, false, true, false, 0},
      {0.89, false, true, false, 0.5},
      {1, false, true, false, 1},
      {-1, true, false, false, 0},  // out of range counts as the nearest end
  };
  for (const Case& c : cases) {
    const ui::HourglassFrame f = ui::hourglass(c.t, S);
    EXPECT_EQ(!f.upper.isEmpty(), c.upper) << c.t;
    EXPECT_EQ(!f.lower.isEmpty(), c.lower) << c.t;
    EXPECT_EQ(!f.stream.isEmpty(), c.stream) << c.t;
    EXPECT_NEAR(f.turn, c.turn, 1e-9) << c.t;
  }
  // At 0.78 the pile stands about half the bulb high.
  const ui::HourglassFrame done = ui::hourglass(0.78, S);
  // The check depends on the order of the points: 0 on the base, 2 at the top. As y grows
  // downwards, base minus top is positive, and it must come to about 9 of the bulb's 18.
  const double pile = done.lower[0].y() - done.lower[2].y();
  EXPECT_NEAR(pile / h, 0.5, 0.02);
  // The full upper triangle at 0: its top edge 0.8 × √0.86 of the bulb up.
  const ui::HourglassFrame full = ui::hourglass(0, S);
  // S / 2 is the level of the neck, 25. The factor is about 0.742, so the sand's top edge lies
  // about 13.35 above it, at y near 11.65.
  EXPECT_NEAR(S / 2 - full.upper[0].y(), 0.8 * std::sqrt(0.86) * h, 1e-9);
  // Eased: slow at the start of the turn, half way at its middle.
  EXPECT_LT(ui::hourglass(0.78 + 0.22 * 0.25, S).turn, 0.25);
}

TEST(Appearance, ReadsThePortalValuesWithSafeDefaults) {
  // A D-Bus variant arrives as a QDBusVariant inside a QVariant. Calling this twice builds a
  // nested one, which must be unpacked all the way down.
  const auto wrapped = [](const QVariant& v) { return QVariant::fromValue(QDBusVariant(v)); };
  // In the portal's setting 1 prefers dark, 2 prefers light and 0 is no preference. The string "1"
  // must not count, although QVariant could convert it to a number.
  EXPECT_TRUE(appearance::darkFromScheme(QVariant(1u)));
  EXPECT_TRUE(appearance::darkFromScheme(wrapped(wrapped(QVariant(1u)))));
  EXPECT_FALSE(appearance::darkFromScheme(QVariant(0u)));
  EXPECT_FALSE(appearance::darkFromScheme(QVariant(2u)));
  EXPECT_FALSE(appearance::darkFromScheme(QVariant()));
  EXPECT_FALSE(appearance::darkFromScheme(QVariant(QStringLiteral("1"))));

  EXPECT_DOUBLE_EQ(appearance::scaleFrom(wrapped(1.25)), 1.25);
  EXPECT_DOUBLE_EQ(appearance::scaleFrom(QVariant(0.0)), 1.0);
  EXPECT_DOUBLE_EQ(appearance::scaleFrom(QVariant()), 1.0);
  EXPECT_DOUBLE_EQ(appearance::scaleFrom(QVariant(QStringLiteral("2"))), 1.0);

  // Animations stay on when there is no value. toBool() on an empty QVariant is false, so this
  // default needs its own handling.
  EXPECT_FALSE(appearance::animationsFrom(wrapped(false)));
  EXPECT_TRUE(appearance::animationsFrom(QVariant(true)));
  EXPECT_TRUE(appearance::animationsFrom(QVariant()));
}

// apply takes a group, a key and a value, as a change signal carries them. Calling it directly
// means no signal has to be sent.
TEST(Appearance, FollowsChangeSignalsOfItsOwnKeysOnly) {
  Appearance look;
  int darkChanges = 0;
  QObject::connect(&look, &Appearance::darkChanged, [&] { ++darkChanges; });
  look.apply("org.freedesktop.appearance", "color-scheme", QVariant(1u));
  EXPECT_TRUE(look.dark());
  look.apply("org.freedesktop.appearance", "color-scheme", QVariant(1u));  // no change
  EXPECT_EQ(darkChanges, 1);
  look.apply("org.gnome.desktop.interface", "text-scaling-factor", QVariant(1.5));
  look.apply("org.gnome.desktop.interface", "enable-animations", QVariant(false));
  // The key is known but the group is not. Were the group ignored, the 0 would switch dark off and
  // the next check would fail.
  look.apply("org.other", "color-scheme", QVariant(0u));
  EXPECT_TRUE(look.dark());
  EXPECT_DOUBLE_EQ(look.textScale(), 1.5);
  EXPECT_FALSE(look.animations());
}

TEST(CatMark, OutlineFillsTheDesignBoxWithEyesAsHoles) {
  const QPainterPath path = cat_mark::catMarkPath();
  EXPECT_EQ(cat_mark::segmentCount(), 28);
  // This rule makes the eyes holes: a ray from inside an eye crosses the eye's outline and the
  // head's, an even count, so the point is outside whichever way the contours run.
  EXPECT_EQ(path.fillRule(), Qt::OddEvenFill);
  const QRectF box = path.boundingRect();
  EXPECT_NEAR(box.left(), 0, 0.01);
  EXPECT_NEAR(box.right(), cat_mark::kWidth, 0.01);
  EXPECT_NEAR(box.top(), 0.14, 0.01);
  EXPECT_NEAR(box.bottom(), cat_mark::kHeight, 0.01);
  EXPECT_NEAR(cat_mark::kWidth * 30 / cat_mark::kHeight, 37.93, 0.005);
  // Inside the head, inside each eye (a hole), beside the head.
  EXPECT_TRUE(path.contains(QPointF(300, 300)));
  EXPECT_FALSE(path.contains(QPointF(220, 370)));
  EXPECT_FALSE(path.contains(QPointF(380, 370)));
  EXPECT_FALSE(path.contains(QPointF(20, 100)));
  // The SVG text for Qt Quick Shapes is the same outline.
  const QString svg = cat_mark::catMarkSvg();
  // One C for each curve segment that segmentCount() counts, and one M for each contour: the head
  // and the two eyes.
  EXPECT_EQ(svg.count('C'), 28);
  EXPECT_EQ(svg.count('M'), 3);
  EXPECT_TRUE(svg.startsWith("M 321.75 0.14 C "));
}

}  // namespace
}  // namespace kolv
