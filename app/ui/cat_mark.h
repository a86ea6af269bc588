// The brand's cat outline in its design box (600.61 × 475, y downwards):
// silhouette and two eyes, filled by the even-odd rule so the eyes are holes.
#pragma once

#include <QPainterPath>
#include <QString>

namespace kolv::cat_mark {

constexpr double kWidth = 600.61;
constexpr double kHeight = 475;

QPainterPath catMarkPath();
// The same outline as SVG path data, for Qt Quick Shapes.
QString catMarkSvg();
// Cubic segments in the outline (each figure closed by its last segment).
int segmentCount();

}  // namespace kolv::cat_mark
