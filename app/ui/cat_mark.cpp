/*
 * Keeps the outline as tables of cubic Bézier segments and turns them into a QPainterPath or into
 * SVG path data. Both walk kFigures in the same order, so the two forms trace the same shape. A
 * figure is a start point and a run of segments, the last of which must end on that start point.
 */
#include "app/ui/cat_mark.h"

#include <span>

namespace kolv::cat_mark {

namespace {

// The start is implied: it is the end of the segment before, so changing one "to" bends the next
// segment as well.
struct Cubic {
  QPointF c1, c2, to;
};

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
    {{340, 160}, {332, 200}, {328, 235}},
    {{352, 228}, {378, 222}, {400, 215}},
    {{428, 205}, {458, 188}, {479.99, 171.95}},
    {{492, 215}, {512, 255}, {540, 290}},
    {{560, 312.5}, {575.15, 330}, {585.31, 346.5}},
    {{595.46, 363}, {600.61, 378.5}, {600.61, 397}},
    {{600.61, 430}, {570, 450}, {530, 460}},
    {{500, 466}, {462.5, 469.75}, {422.54, 472}},
    {{382.58, 474.25}, {340.15, 475}, {300.31, 475}},
    {{260.46, 475}, {218.03, 474.25}, {178.07, 472}},
    {{138.11, 469.75}, {100.61, 466}, {70.61, 460}},
    {{30.61, 450}, {0, 430}, {0, 397}},
    {{0, 378.5}, {5.15, 363}, {15.3, 346.5}},
    {{25.46, 330}, {40.61, 312.5}, {60.61, 290}},
    {{88.61, 255}, {108.61, 215}, {120.62, 171.95}},
    {{142.61, 188}, {172.61, 205}, {200.61, 215}},
    {{222.61, 222}, {262, 233}, {254, 235}},
    {{240, 190}, {215, 150}, {210, 115}},
    {{207.5, 87.5}, {217.5, 60}, {237.09, 38.77}},
    {{256.69, 17.54}, {285.88, 2.57}, {321.75, 0.14}},
};

// Each x and its mirror in kRightEye add up to 600.63, as 190 and 410.63 do, so a point moved here
// must move there too.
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

// QString::number ignores the user's locale, so the decimal mark is a point, as path data needs.
QString num(double v) { return QString::number(v, 'g', 8); }

}  // namespace

QPainterPath catMarkPath() {
  QPainterPath path;
  // A point in an eye lies inside two figures, an even count, and stays unfilled.
  path.setFillRule(Qt::OddEvenFill);
  for (const Figure& f : kFigures) {
    path.moveTo(f.from);
    for (const Cubic& c : f.segments) path.cubicTo(c.c1, c.c2, c.to);
    path.closeSubpath();
  }
  return path;
}

// The string carries no fill rule: whoever draws it must use even-odd to keep the eyes open.
QString catMarkSvg() {
  QString d;
  for (const Figure& f : kFigures) {
    d += QStringLiteral("M ") + num(f.from.x()) + ' ' + num(f.from.y());
    for (const Cubic& c : f.segments)
      d += QStringLiteral(" C ") + num(c.c1.x()) + ' ' + num(c.c1.y()) + ' ' + num(c.c2.x()) +
           ' ' + num(c.c2.y()) + ' ' + num(c.to.x()) + ' ' + num(c.to.y());
    d += QStringLiteral(" Z ");
  }
  return d.trimmed();
}

int segmentCount() {
  int n = 0;
  // Closing a figure adds nothing to the count: 24 + 2 + 2 = 28.
  for (const Figure& f : kFigures) n += int(f.segments.size());
  return n;
}

}  // namespace kolv::cat_mark
