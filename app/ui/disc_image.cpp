#include "app/ui/disc_image.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGNode>
#include <QSGRendererInterface>
#include <QSGTexture>

#include <cmath>
#include <memory>

namespace kolv {

namespace {

// The image node under a node that owns its texture. An opacity node, as
// the rings' own: the software renderer places what lies below a plain
// node wrongly once it changes alone.
struct DiscNode : QSGOpacityNode {
  QSGImageNode* image = nullptr;
  std::unique_ptr<QSGTexture> texture;
  ~DiscNode() override {
    // The image before the texture it draws.
    delete image;
  }
};

// A circle of this diameter about centre, filled, with a border of width
// inside its edge as Qt Quick's Rectangle draws one.
void circle(QPainter& p, QPointF centre, double diameter, const QColor& fill, double border, const QColor& edge) {
  if (diameter <= 0) return;
  const double r = diameter / 2;
  const double line = border > 0 && edge.alpha() > 0 ? std::min(border, r) : 0;
  if (line == 0 && fill.alpha() == 0) return;
  // The fill reaches the middle of the border line, which covers the seam.
  p.setPen(line > 0 ? QPen(edge, line) : QPen(Qt::NoPen));
  p.setBrush(fill.alpha() > 0 ? QBrush(fill) : QBrush(Qt::NoBrush));
  p.drawEllipse(centre, r - line / 2, r - line / 2);
}

}  // namespace

DiscImage::DiscImage(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents);
  connect(this, &DiscImage::lookChanged, this, &DiscImage::redraw);
}

void DiscImage::redraw() {
  stale_ = true;
  update();
}

void DiscImage::geometryChange(const QRectF& now, const QRectF& before) {
  if (now.size() != before.size()) redraw();
  QQuickItem::geometryChange(now, before);
}

void DiscImage::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemDevicePixelRatioHasChanged) redraw();
  QQuickItem::itemChange(change, value);
}

QSGNode* DiscImage::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  QQuickWindow* win = window();
  if (!win || width() <= 0 || height() <= 0) {
    delete old;
    return nullptr;
  }
  auto* node = static_cast<DiscNode*>(old);
  if (node && !stale_) return node;
  const double scale = pixelScale_ > 0 ? pixelScale_ : win->effectiveDevicePixelRatio();
  const QSize pixels(int(std::ceil(width() * scale)), int(std::ceil(height() * scale)));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(pixels.width() / width(), pixels.height() / height());
    const QPointF centre(width() / 2, height() / 2);
    circle(p, centre + QPointF(0, shadowOffset_), shadowSize_, shadowColor_, 0, {});
    circle(p, centre, haloSize_, haloColor_, 0, {});
    circle(p, centre, discSize_ * discScale_, color_, border_ * discScale_, borderColor_);
  }
  QSGTexture* texture = win->createTextureFromImage(image, QQuickWindow::TextureHasAlphaChannel);
  if (!texture) {
    delete old;
    return nullptr;
  }
  if (!node) {
    node = new DiscNode;
    node->image = win->createImageNode();
    node->image->setOwnsTexture(false);
    node->appendChildNode(node->image);
  }
  // Drawn at the pixels it lands on: nearest in software spares that
  // renderer a smooth scale of a copy it makes one to one.
  const bool software = win->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
  node->image->setFiltering(software ? QSGTexture::Nearest : QSGTexture::Linear);
  node->image->setTexture(texture);
  node->texture.reset(texture);
  node->image->setSourceRect(QRectF(QPointF(0, 0), QSizeF(pixels)));
  node->image->setRect(QRectF(0, 0, width(), height()));
  stale_ = false;
  return node;
}

}  // namespace kolv
