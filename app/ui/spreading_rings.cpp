#include "app/ui/spreading_rings.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGNode>
#include <QSGTexture>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kolv {

namespace rings {

double spreadOf(int k, int count, double phase) {
  const double m = std::fmod(double(k) / std::max(count, 1) + phase, 1.0);
  return m < 0 ? m + 1 : m;
}

}  // namespace rings

namespace {

// The radii drawn as images along a ring's way: 8 keep the scale of the
// nearest within 3.5% of the ring's radius (a 2.2-pixel stroke changes by
// under a tenth of a pixel).
constexpr int kImages = 8;

}  // namespace

// What the item and its nodes share, valid while root is set. Read and
// written only while the GUI thread waits for the scene graph.
struct SpreadingRings::Link {
  QSGNode* root = nullptr;
  struct Ring {
    QSGOpacityNode* opacity;
    QSGTransformNode* transform;
    QSGImageNode* image;
    int shown = -1;  // the image it draws
  };
  std::vector<Ring> rings;
  struct Image {
    QSGTexture* texture;
    double radius;
    int side;  // pixels
  };
  std::vector<Image> images;
  double dpr = 1;
};

namespace {

// An opacity node as the group's root: the software renderer gives the
// nodes below a plain QSGNode none of the item's place when they change alone.
struct RingsNode : QSGOpacityNode {
  std::shared_ptr<SpreadingRings::Link> link;
  std::vector<std::unique_ptr<QSGTexture>> textures;
  ~RingsNode() override {
    // The rings before the textures they draw.
    while (QSGNode* child = firstChild()) {
      removeChildNode(child);
      delete child;
    }
    if (link && link->root == this) {
      link->root = nullptr;
      link->rings.clear();
      link->images.clear();
    }
  }
};

}  // namespace

SpreadingRings::SpreadingRings(QQuickItem* parent) : SteppedRings(parent, 70), link_(std::make_shared<Link>()) {}

SpreadingRings::~SpreadingRings() = default;

void SpreadingRings::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  rebuild();
  emit colorChanged();
}

template <class T>
void SpreadingRings::reshape(T& field, T value) {
  if (value == field) return;
  field = value;
  rebuild();
  emit shapeChanged();
}

void SpreadingRings::setCount(int n) { reshape(count_, n); }
void SpreadingRings::setRadius(double r) { reshape(radius_, r); }
void SpreadingRings::setSpread(double s) { reshape(spread_, s); }
void SpreadingRings::setStroke(double s) { reshape(stroke_, s); }
void SpreadingRings::setAlpha(double a) { reshape(alpha_, a); }

void SpreadingRings::sync() {
  Link& l = *link_;
  if (!l.root || l.images.empty()) return;
  const QPointF centre(width() / 2, height() / 2);
  for (size_t k = 0; k < l.rings.size(); ++k) {
    Link::Ring& ring = l.rings[k];
    const double m = rings::spreadOf(int(k), int(l.rings.size()), phase_);
    const double r = radius_ + spread_ * m;
    const int index = std::clamp(int(std::lround(m * (kImages - 1))), 0, int(l.images.size()) - 1);
    const Link::Image& image = l.images[size_t(index)];
    if (ring.shown != index) {
      ring.shown = index;
      ring.image->setTexture(image.texture);
      ring.image->setSourceRect(QRectF(0, 0, image.side, image.side));
      const double side = image.side / l.dpr;
      ring.image->setRect(QRectF(centre - QPointF(side / 2, side / 2), QSizeF(side, side)));
    }
    const double scale = image.radius > 0 ? r / image.radius : 1;
    const QMatrix4x4 matrix = scaledAbout(centre, scale);
    if (ring.transform->matrix() != matrix) ring.transform->setMatrix(matrix);
    const double opacity = 1 - m;
    if (ring.opacity->opacity() != opacity) ring.opacity->setOpacity(opacity);
  }
}

QSGNode* SpreadingRings::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  if (keeps(old)) return old;
  QQuickWindow* win = window();
  if (!win || count_ <= 0 || radius_ <= 0 || !color_.isValid() || width() <= 0 || height() <= 0) return nullptr;

  auto* root = new RingsNode;
  root->link = link_;
  Link& l = *link_;
  l.root = root;
  l.rings.clear();
  l.images.clear();
  l.dpr = win->effectiveDevicePixelRatio();

  const auto filter = filtering(win);
  QColor ink = color_;
  ink.setAlphaF(float(std::clamp(alpha_, 0.0, 1.0)));
  for (int i = 0; i < kImages; ++i) {
    const double radius = radius_ + spread_ * i / (kImages - 1);
    int side = 0;
    QSGTexture* texture = ringTexture(win, radius, stroke_, ink, l.dpr, &side);
    if (!texture) continue;
    root->textures.emplace_back(texture);
    l.images.push_back({texture, radius, side});
  }
  if (int(l.images.size()) != kImages) {
    delete root;
    return nullptr;
  }
  for (int k = 0; k < count_; ++k) {
    auto* opacity = new QSGOpacityNode;
    auto* transform = new QSGTransformNode;
    QSGImageNode* image = win->createImageNode();
    image->setOwnsTexture(false);
    image->setFiltering(filter);
    root->appendChildNode(opacity);
    opacity->appendChildNode(transform);
    transform->appendChildNode(image);
    l.rings.push_back({opacity, transform, image});
  }
  sync();
  return root;
}

}  // namespace kolv
