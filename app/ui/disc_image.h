// The connect button's still disc: the shadow under it (a soft drop, or a
// glow when on), the faint disc round it when on, and the disc with its
// border, drawn into one image at the screen's pixels whenever one of them
// changes. A step of the rings round it repaints their square, which then
// copies this image instead of drawing the circles again.
//
// Qt Quick's own layer would copy them too, but the software renderer
// shows a layer's image one grab late: the frame in which the colours
// change still draws the disc of the grab before, so the page turned light
// around a dark disc. This item draws its image in the frame it shows.
#pragma once

#include <QColor>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace kolv {

class DiscImage : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // Screen pixels per item unit: the scale of the items above it times the
  // device pixel ratio, so the image is drawn at the pixels it lands on.
  Q_PROPERTY(double pixelScale MEMBER pixelScale_ NOTIFY lookChanged)
  // The disc about the item's centre, scaled by discScale (a press).
  Q_PROPERTY(double discSize MEMBER discSize_ NOTIFY lookChanged)
  Q_PROPERTY(double discScale MEMBER discScale_ NOTIFY lookChanged)
  Q_PROPERTY(QColor color MEMBER color_ NOTIFY lookChanged)
  Q_PROPERTY(double border MEMBER border_ NOTIFY lookChanged)
  Q_PROPERTY(QColor borderColor MEMBER borderColor_ NOTIFY lookChanged)
  // Under the disc, not scaled with it: a circle moved down by shadowOffset.
  Q_PROPERTY(double shadowSize MEMBER shadowSize_ NOTIFY lookChanged)
  Q_PROPERTY(double shadowOffset MEMBER shadowOffset_ NOTIFY lookChanged)
  Q_PROPERTY(QColor shadowColor MEMBER shadowColor_ NOTIFY lookChanged)
  // Over the shadow, round the disc; none while transparent.
  Q_PROPERTY(double haloSize MEMBER haloSize_ NOTIFY lookChanged)
  Q_PROPERTY(QColor haloColor MEMBER haloColor_ NOTIFY lookChanged)

 public:
  explicit DiscImage(QQuickItem* parent = nullptr);

 signals:
  void lookChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void redraw();

  double pixelScale_ = 0;  // 0: the window's device pixel ratio
  double discSize_ = 0, discScale_ = 1, border_ = 0;
  double shadowSize_ = 0, shadowOffset_ = 0, haloSize_ = 0;
  QColor color_, borderColor_, shadowColor_, haloColor_;
  bool stale_ = true;
};

}  // namespace kolv
