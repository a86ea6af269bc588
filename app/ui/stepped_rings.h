// What the connect button's ring items share: a timer that steps a phase
// through its cycle, and a frame asked for at each step with no item made
// dirty. The items move their scene graph nodes in sync(), while the GUI
// thread waits for the scene graph, so Qt Quick sends no hover again to an
// item under a resting pointer and nothing can bind to the steps. What shows
// whole seconds beside them (the connection clock) changes on a step's
// frame through secondPassed, instead of on a frame of its own.
#pragma once

#include <QElapsedTimer>
#include <QMatrix4x4>
#include <QPointer>
#include <QQuickItem>
#include <QSGTexture>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

namespace kolv {

class SteppedRings : public QQuickItem {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
  // Where the rings are in their cycle (0..1), for tests: nothing may bind
  // to it, which is why it has no change signal.
  Q_PROPERTY(double phase READ phase)
  // The steps drawn since the start, for tests.
  Q_PROPERTY(int steps READ steps)
  // The times the ring images were drawn, for tests.
  Q_PROPERTY(int builds READ builds)

 public:
  SteppedRings(QQuickItem* parent, int interval);
  ~SteppedRings() override;

  bool running() const { return timer_.isActive(); }
  void setRunning(bool on);
  int interval() const { return timer_.interval(); }
  void setInterval(int ms);
  double phase() const { return phase_; }
  int steps() const { return steps_; }
  int builds() const { return builds_; }

 signals:
  void runningChanged();
  void intervalChanged();
  // At the step that follows each whole second of running, before that
  // step's frame is asked for.
  void secondPassed();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;
  // The ring images must be drawn again: once the item shows, as drawing
  // them costs the frame it lands in a few milliseconds in software.
  void rebuild();
  // The start of updatePaintNode. True: old stays as it is (its nodes moved
  // to this step, or the item hidden: its images are drawn once it shows).
  // False: old is deleted and the ring images are to be drawn anew.
  bool keeps(QSGNode* old);
  // A ring of this radius and stroke (item units) in ink, as a texture of
  // *side pixels square (even, so its centre is on a pixel corner, as the
  // item's own is), filtered as the window's renderer scales it best; null
  // when the window makes none.
  static QSGTexture* ringTexture(QQuickWindow* win, double radius, double stroke, const QColor& ink, double dpr,
                                 int* side);
  // Nearest in software, where rings are scaled by a few hundredths at most.
  static QSGTexture::Filtering filtering(QQuickWindow* win);
  // A scale by s about the centre.
  static QMatrix4x4 scaledAbout(QPointF centre, double s);
  // On the render thread (or the GUI thread in a loop without one), while
  // the GUI thread waits: the last step's places into the nodes.
  virtual void sync() = 0;

  int cycle_ = 2800;
  double phase_ = 0;
  bool stale_ = true;  // the ring images must be drawn again

 private:
  void step();
  void watch(QQuickWindow* window);

  QTimer timer_;
  QElapsedTimer clock_;
  int steps_ = 0;
  int builds_ = 0;
  qint64 second_ = 0;  // whole seconds of running at the last step
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection syncing_;
};

}  // namespace kolv
