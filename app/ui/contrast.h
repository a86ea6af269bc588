// Colour contrast as the accessibility guidelines measure it, and the focus
// ring's colours from it: a ring must stand out from the page and from the
// control it surrounds, which no one colour of the scheme does everywhere
// (the accent vanishes on an accent button, on a light page and on a chosen
// side-bar item).
#pragma once

#include <QColor>

#include "app/ui/ui.h"

namespace kolv::ui {

// Relative luminance (0 black .. 1 white) of the colour, alpha ignored.
double luminance(const QColor& colour);
// The contrast ratio of two colours, 1 (same) .. 21 (black on white).
double contrast(const QColor& a, const QColor& b);
// top painted over under (whose alpha is ignored): the opaque result.
QColor over(const QColor& top, const QColor& under);

// The least contrast of the ring's lines with what they touch.
constexpr double kRingContrast = 3.0;

// The ring's two lines: outer stands out from what lies around the control,
// inner from the control's own fill (and from outer, when they differ).
// The same colour twice when one colour does both.
struct Ring {
  QColor outer, inner;
};
// fill and behind may be translucent: fill lies over behind, behind over
// the scheme's page. Colours are tried in the order accent, main text,
// text on the accent, page; where none is enough, the one that comes
// closest is taken.
Ring focusRing(const Scheme& scheme, const QColor& fill, const QColor& behind);

}  // namespace kolv::ui
