#include "app/ui/breathing_rings.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGNode>
#include <QSGTexture>

#include <cmath>
#include <numbers>
#include <vector>

namespace kolv {

namespace rings {

double breath(double phase) { return (1 - std::cos(2 * std::numbers::pi * phase)) / 2; }

}  // namespace rings

// What the item and its nodes share: the nodes it may move, valid while
// root is set. Read and written only while the GUI thread waits for the
// scene graph (updatePaintNode, beforeSynchronizing, a node's end).
struct BreathingRings::Link {
  QSGNode* root = nullptr;
  QSGOpacityNode* opacity = nullptr;
  std::vector<QSGTransformNode*> transforms;
  std::vector<double> radii, grows;
};

namespace {

// The group's opacity node itself: the software renderer gives the nodes
// below a plain QSGNode none of the item's place when they change alone.
struct RingsNode : QSGOpacityNode {
  std::shared_ptr<BreathingRings::Link> link;
  std::vector<std::unique_ptr<QSGTexture>> textures;
  ~RingsNode() override {
    // The rings before the textures they draw.
    while (QSGNode* child = firstChild()) {
      removeChildNode(child);
      delete child;
    }
    if (link && link->root == this) {
      link->root = nullptr;
      link->opacity = nullptr;
      link->transforms.clear();
    }
  }
};

}  // namespace

BreathingRings::BreathingRings(QQuickItem* parent) : SteppedRings(parent, 100), link_(std::make_shared<Link>()) {}

BreathingRings::~BreathingRings() = default;

void BreathingRings::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  rebuild();
  emit colorChanged();
}

void BreathingRings::setRings(const QVariantList& rings) {
  if (rings == rings_) return;
  rings_ = rings;
  rebuild();
  emit ringsChanged();
}

void BreathingRings::setStroke(double s) {
  if (s == stroke_) return;
  stroke_ = s;
  rebuild();
  emit strokeChanged();
}

void BreathingRings::sync() {
  Link& l = *link_;
  if (!l.root) return;
  const double c = rings::breath(phase_);
  const QPointF centre(width() / 2, height() / 2);
  for (size_t i = 0; i < l.transforms.size(); ++i) {
    const double scale = l.radii[i] > 0 ? (l.radii[i] + l.grows[i] * c) / l.radii[i] : 1;
    const QMatrix4x4 m = scaledAbout(centre, scale);
    if (l.transforms[i]->matrix() != m) l.transforms[i]->setMatrix(m);
  }
  const double opacity = restOpacity_ + (fullOpacity_ - restOpacity_) * c;
  if (l.opacity->opacity() != opacity) l.opacity->setOpacity(opacity);
}

QSGNode* BreathingRings::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  if (keeps(old)) return old;
  QQuickWindow* win = window();
  if (!win || rings_.isEmpty() || !color_.isValid() || width() <= 0 || height() <= 0) return nullptr;

  auto* root = new RingsNode;
  root->link = link_;
  Link& l = *link_;
  l.root = root;
  l.transforms.clear();
  l.radii.clear();
  l.grows.clear();
  l.opacity = root;

  const double dpr = win->effectiveDevicePixelRatio();
  const QPointF centre(width() / 2, height() / 2);
  // Scaled by at most a few hundredths (see the header).
  const auto filter = filtering(win);
  for (const QVariant& entry : rings_) {
    const QVariantMap ring = entry.toMap();
    const double radius = ring.value("radius").toDouble();
    if (radius <= 0) continue;
    QColor ink = color_;
    ink.setAlphaF(float(ring.value("alpha", 1.0).toDouble()));
    int side = 0;
    QSGTexture* texture = ringTexture(win, radius, stroke_, ink, dpr, &side);
    if (!texture) continue;
    root->textures.emplace_back(texture);

    auto* transform = new QSGTransformNode;
    l.opacity->appendChildNode(transform);
    l.transforms.push_back(transform);
    l.radii.push_back(radius);
    l.grows.push_back(ring.value("grow").toDouble());
    const QPointF origin = centre - QPointF(side / 2.0 / dpr, side / 2.0 / dpr);
    QSGImageNode* node = win->createImageNode();
    node->setTexture(texture);
    node->setOwnsTexture(false);
    node->setFiltering(filter);
    node->setSourceRect(QRectF(0, 0, side, side));
    node->setRect(QRectF(origin, QSizeF(side, side) / dpr));
    transform->appendChildNode(node);
  }
  sync();
  return root;
}

}  // namespace kolv
