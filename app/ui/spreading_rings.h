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
#include <QElapsedTimer>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQuickWindow;

namespace kolv {

namespace rings {
// Ring k of count at a point of the cycle (0..1): where it is on its way
// out (0 at the start, near 1 at the end).
double spreadOf(int k, int count, double phase);
}  // namespace rings

class SpreadingRings : public QQuickItem {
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
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
  Q_PROPERTY(int cycle MEMBER cycle_ NOTIFY shapeChanged)
  // Where the rings are in their cycle (0..1), for tests: nothing may bind
  // to it, which is why it has no change signal.
  Q_PROPERTY(double phase READ phase)
  // The steps drawn since the start, for tests.
  Q_PROPERTY(int steps READ steps)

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
  bool running() const { return timer_.isActive(); }
  void setRunning(bool on);
  int interval() const { return timer_.interval(); }
  void setInterval(int ms);
  double phase() const { return phase_; }
  int steps() const { return steps_; }

  struct Link;

 signals:
  void colorChanged();
  void shapeChanged();
  void runningChanged();
  void intervalChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;

 private:
  void step();
  void rebuild();
  template <class T>
  void reshape(T& field, T value);
  void watch(QQuickWindow* window);
  // While the GUI thread waits for the scene graph: the last step's places
  // into the nodes.
  void sync();

  QColor color_;
  int count_ = 3;
  double radius_ = 80;
  double spread_ = 38;
  double stroke_ = 2.2;
  double alpha_ = 0.6;
  int cycle_ = 2800;
  QTimer timer_;
  QElapsedTimer clock_;
  double phase_ = 0;
  int steps_ = 0;
  bool stale_ = true;  // the ring images must be drawn again
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection syncing_;
  std::shared_ptr<Link> link_;
};

}  // namespace kolv
