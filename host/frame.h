// The custom window frame: where the window is placed, and what the caption
// strip and the edges do under the pointer.
#pragma once

#include <QPointF>
#include <QQuickItem>
#include <QRect>
#include <QSize>

namespace kolv::host {

inline constexpr QSize kWindowSize{1056, 740};
inline constexpr QSize kMinimumSize{896, 620};
inline constexpr int kCaptionHeight = 32;
inline constexpr int kButtonsWidth = 138;  // the application's three caption buttons
inline constexpr int kBorder = 6;          // resize border inside the window's edges

// The wanted size capped by the work area, centred in it (halves cut down).
QRect centred(QSize wanted, const QRect& workArea);

enum class FrameZone { client, caption, top, topLeft, topRight, left, right, bottom, bottomLeft, bottomRight };

// What a point of the window is: a resize edge (not while maximised; corners
// take twice the border along each edge), the caption strip left of the
// buttons, or the application's.
FrameZone frameZone(QPointF point, QSizeF size, bool maximised, qreal border = kBorder);

// Lies over the application and takes the pointer only on the frame's
// zones: the strip moves the window (from a drag, so a double-click still
// maximises), the edges resize it.
class FrameItem : public QQuickItem {
  Q_OBJECT
 public:
  explicit FrameItem(QQuickItem* parent = nullptr);

  bool contains(const QPointF& point) const override;

 protected:
  void hoverEnterEvent(QHoverEvent* event) override;
  void hoverMoveEvent(QHoverEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  FrameZone zoneAt(QPointF point) const;
  void pointTo(QPointF point);

  bool captionPressed_ = false;
  bool moving_ = false;        // our own move where the system offers none
  QPointF pressAt_;            // in the scene
  QPoint grabbedFrom_;         // window position at the press, for our own move
  QPointF pressGlobal_;
};

}  // namespace kolv::host
