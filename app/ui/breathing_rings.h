// The connect button's resting rings: a few faint circles around the item's
// centre that grow and fade together in steps, for hours on end. Each step
// moves only scene graph nodes, never an item, so a step leaves every item
// clean: Qt Quick then sends no hover again to the item under a resting
// pointer, and no binding anywhere can follow the breath and repaint more.
// A ring is one image, scaled: smoothly in OpenGL, by nearest sample in
// software, as the software renderer scales a Rectangle's corners (a smooth
// scale there, or drawing the ring again at each radius, costs that
// renderer several times the frame). It repaints a changed node's bounding
// box: cutting a ring into the tiles its stroke touches would spare the disc
// inside, but each node costs that renderer more than the disc's repaint.
#pragma once

#include <QColor>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/ui/stepped_rings.h"

namespace kolv {

namespace rings {
// The breath at a point of its cycle (0..1): 0 at rest, 1 at its fullest.
double breath(double phase);
}  // namespace rings

class BreathingRings : public kolv::SteppedRings {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  // One map a ring: its resting radius "radius", the pixels "grow" it gains
  // at the fullest breath, and its colour's "alpha".
  Q_PROPERTY(QVariantList rings READ rings WRITE setRings NOTIFY ringsChanged)
  Q_PROPERTY(double stroke READ stroke WRITE setStroke NOTIFY strokeChanged)
  // The group's opacity at rest and at the fullest breath.
  Q_PROPERTY(double restOpacity MEMBER restOpacity_ NOTIFY ringsChanged)
  Q_PROPERTY(double fullOpacity MEMBER fullOpacity_ NOTIFY ringsChanged)
  Q_PROPERTY(int cycle MEMBER cycle_ NOTIFY ringsChanged)

 public:
  explicit BreathingRings(QQuickItem* parent = nullptr);
  ~BreathingRings() override;

  QColor color() const { return color_; }
  void setColor(const QColor& c);
  QVariantList rings() const { return rings_; }
  void setRings(const QVariantList& rings);
  double stroke() const { return stroke_; }
  void setStroke(double s);

  struct Link;

 signals:
  void colorChanged();
  void ringsChanged();
  void strokeChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  // The last step's scale and opacity into the nodes.
  void sync() override;

 private:

  QColor color_;
  QVariantList rings_;
  double stroke_ = 1.5;
  double restOpacity_ = 0.65;
  double fullOpacity_ = 1.0;
  std::shared_ptr<Link> link_;
};

}  // namespace kolv
