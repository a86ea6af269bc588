// The connect button's rings while connected: a few circles that spread
// outward from the disc and fade, one after another, all day. As with the
// resting rings, a step moves only scene graph nodes, never an item, so Qt
// Quick sends no hover again to a resting pointer and nothing can follow the
// rings and repaint more. A ring is one of a few images drawn at radii along
// its way, the nearest one scaled by at most a few hundredths (the stroke
// changes by under a tenth of a pixel): smoothly in OpenGL, by nearest
// sample in software (see breathing_rings.h).
#pragma once

#include <QColor>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/ui/stepped_rings.h"

namespace kolv {

namespace rings {
// Ring k of count at a point of the cycle (0..1): where it is on its way
// out (0 at the start, near 1 at the end).
double spreadOf(int k, int count, double phase);
}  // namespace rings

class SpreadingRings : public kolv::SteppedRings {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(int count READ count WRITE setCount NOTIFY shapeChanged)
  // A ring starts at radius and ends at radius + spread.
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY shapeChanged)
  Q_PROPERTY(double spread READ spread WRITE setSpread NOTIFY shapeChanged)
  Q_PROPERTY(double stroke READ stroke WRITE setStroke NOTIFY shapeChanged)
  // The colour's alpha at the start; it falls to 0 at the end.
  Q_PROPERTY(double alpha READ alpha WRITE setAlpha NOTIFY shapeChanged)
  Q_PROPERTY(int cycle MEMBER cycle_ NOTIFY shapeChanged)

 public:
  explicit SpreadingRings(QQuickItem* parent = nullptr);
  ~SpreadingRings() override;

  QColor color() const { return color_; }
  void setColor(const QColor& c);
  int count() const { return count_; }
  void setCount(int n);
  double radius() const { return radius_; }
  void setRadius(double r);
  double spread() const { return spread_; }
  void setSpread(double s);
  double stroke() const { return stroke_; }
  void setStroke(double s);
  double alpha() const { return alpha_; }
  void setAlpha(double a);

  struct Link;

 signals:
  void colorChanged();
  void shapeChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  // The last step's places into the nodes.
  void sync() override;

 private:
  template <class T>
  void reshape(T& field, T value);

  QColor color_;
  int count_ = 3;
  double radius_ = 80;
  double spread_ = 38;
  double stroke_ = 2.2;
  double alpha_ = 0.6;
  std::shared_ptr<Link> link_;
};

}  // namespace kolv
