/*
 * Picks the focus ring's two colours by measured contrast. focusRing() flattens translucent
 * colours with over(), then weighs four scheme colours with contrast(), which rests on
 * luminance(). One colour that reaches kRingContrast against both page and fill is used twice;
 * otherwise outer is chosen first, and inner is then weighed against it too.
 */
#include "app/ui/contrast.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kolv::ui {

namespace {

// Undoes the sRGB encoding of a channel in 0..1, since luminance adds up light: 0.5 becomes about
// 0.214.
double linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

}  // namespace

double luminance(const QColor& colour) {
  const QColor c = colour.toRgb();
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& top, const QColor& under) {
  const QColor t = top.toRgb(), u = under.toRgb();
  const double a = t.alphaF();
  const auto mix = [a](double x, double y) { return x * a + y * (1 - a); };
  return QColor::fromRgbF(float(mix(t.redF(), u.redF())), float(mix(t.greenF(), u.greenF())),
                          float(mix(t.blueF(), u.blueF())));
}

Ring focusRing(const Scheme& scheme, const QColor& fill, const QColor& behind) {
  // Flattened from the bottom up, because contrast() ignores alpha.
  const QColor page = over(behind, scheme.surface);
  const QColor body = over(fill, page);
  const std::array<QColor, 4> tried{scheme.primary, scheme.onSurface, scheme.onPrimary, scheme.surface};
  // The colour of the list whose least contrast with all of against is the
  // greatest: the first that reaches the bar, else the closest.
  const auto best = [&](std::initializer_list<QColor> against) {
    QColor chosen = tried.front();
    double most = -1;
    for (const QColor& c : tried) {
      double least = 21;
      for (const QColor& a : against) least = std::min(least, contrast(c, a));
      if (least >= kRingContrast) return c;
      // Strictly greater, so on a tie the earlier colour stays.
      if (least > most) {
        most = least;
        chosen = c;
      }
    }
    return chosen;
  };
  const QColor one = best({page, body});
  // Checked again because best() may have returned a mere closest match.
  if (contrast(one, page) >= kRingContrast && contrast(one, body) >= kRingContrast) return {one, one};
  const QColor outer = best({page});
  return {outer, best({body, outer})};
}

}  // namespace kolv::ui
