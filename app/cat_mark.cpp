/*
 * Draws one picture from tables of cubic Bézier curves, as a painter path or as SVG path data.
 * Both outputs walk the same figure table in the same order, so an edit to a curve changes both. A
 * curve stores no start point: it begins where the one before it ended, so the order inside a
 * table is part of the shape.
 */
#include "app/cat_mark.h"

#include <span>

namespace kolv::cat_mark {

namespace {

struct Cubic {
  QPointF c1, c2, to;
};

// The span only views one of the static tables, which therefore must outlive it. The start point
// repeats the table's last end point, so closing the figure adds no visible line.
struct Figure {
  QPointF from;
  std::span<const Cubic> segments;
};

// Head with ears and the curled tuft above it, clockwise from the tuft's top.
constexpr Cubic kSilhouette[] = {
    {{353.38, 0.32}, {381.69, 9.04}, {402.09, 23.95}},
    {{422.5, 38.88}, {435, 60}, {435, 85}},
    {{435, 125}, {410, 152}, {380, 152}},
    {{358, 152}, {345, 138}, {347, 120}},
    {{338, 150}, {330, 178}, {328, 205}},
    {{355, 205}, {385, 210}, {410, 212}},
    {{435, 200}, {460, 185}, {479.99, 171.95}},
    {{490, 210}, {510, 250}, {535, 280}},
    {{552.5, 297.5}, {568.9, 315}, {580.93, 334}},
    {{592.96, 353}, {600.61, 373.5}, {600.61, 397}},
    {{600.61, 430}, {570, 450}, {530, 460}},
    {{500, 466}, {462.5, 469.75}, {422.54, 472}},
    {{382.58, 474.25}, {340.15, 475}, {300.31, 475}},
    {{260.47, 475}, {218.04, 474.25}, {178.08, 472}},
    {{138.11, 469.75}, {100.61, 466}, {70.61, 460}},
    {{30.61, 450}, {0, 430}, {0, 397}},
    {{0, 373.5}, {7.65, 353}, {19.68, 334}},
    {{31.71, 315}, {48.11, 297.5}, {65.61, 280}},
    {{90.61, 250}, {110.61, 210}, {120.62, 171.95}},
    {{140.61, 185}, {165.61, 200}, {190.61, 212}},
    {{215, 210}, {240, 206}, {254, 205}},
    {{240, 180}, {215, 150}, {210, 115}},
    {{207.5, 87.5}, {217.5, 60}, {237.09, 38.77}},
    {{256.69, 17.54}, {285.88, 2.57}, {321.75, 0.14}},
};

// Each x here and its partner in the right eye add up to 600.63, as in 155 + 445.63, so an edit to
// one eye needs the mirrored edit in the other.
constexpr Cubic kLeftEye[] = {
    {{190, 330}, {245, 360}, {271.82, 408.53}},
    {{220, 410}, {170, 385}, {155, 338}},
};

// The left eye mirrored about the head's middle.
constexpr Cubic kRightEye[] = {
    {{410.63, 330}, {355.63, 360}, {328.81, 408.53}},
    {{380.63, 410}, {430.63, 385}, {445.63, 338}},
};

const Figure kFigures[] = {
    {{321.75, 0.14}, kSilhouette},
    {{155, 338}, kLeftEye},
    {{445.63, 338}, kRightEye},
};

// Eight significant digits keep the table's values as written, so 479.99 gives "479.99" and 85
// gives "85". QString::number ignores the locale, so the decimal mark stays a dot, as SVG needs.
QString num(double v) { return QString::number(v, 'g', 8); }

}  // namespace

QPainterPath catMarkPath() {
  QPainterPath path;
  // The eyes lie inside the head and become holes under this rule. Mirroring gives them opposite
  // directions, so a winding fill would cut out just one of them.
  path.setFillRule(Qt::OddEvenFill);
  for (const Figure& f : kFigures) {
    path.moveTo(f.from);
    for (const Cubic& c : f.segments) path.cubicTo(c.c1, c.c2, c.to);
    path.closeSubpath();
  }
  return path;
}

QString catMarkSvg() {
  QString d;
  for (const Figure& f : kFigures) {
    d += QStringLiteral("M ") + num(f.from.x()) + ' ' + num(f.from.y());
    for (const Cubic& c : f.segments)
      d += QStringLiteral(" C ") + num(c.c1.x()) + ' ' + num(c.c1.y()) + ' ' + num(c.c2.x()) +
           ' ' + num(c.c2.y()) + ' ' + num(c.to.x()) + ' ' + num(c.to.y());
    d += QStringLiteral(" Z ");
  }
  // Drops the space left after the last Z.
  return d.trimmed();
}

// Closing lines are not counted: 24 + 2 + 2 = 28.
int segmentCount() {
  int n = 0;
  for (const Figure& f : kFigures) n += int(f.segments.size());
  return n;
}

}  // namespace kolv::cat_mark
