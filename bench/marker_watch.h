// The first frame a window drew with a text in sight on it, found without walking the
// item tree while the clock runs: Qt's object hooks note every object the
// window's thread makes meanwhile, and only those are looked at, once a
// frame, just before the scene is copied to the renderer. The walk a test's
// finders make (every item, every few milliseconds, on the window's thread)
// would be the page's cost otherwise.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

// Qt's hook table for tools that follow objects (a stable part of its ABI,
// declared in a private header): the version, its size, Qt's version, then
// the callbacks on an object's making and on its end.
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace kolvbench {

class MarkerWatch {
 public:
  // Watches window for text, timed by clock; starts noting new objects now.
  // With inSight, only an item in sight counts; else any shown one, as the
  // finders' anywhere takes it (a page's summary below its fold).
  MarkerWatch(QQuickWindow& window, const QString& text, const QElapsedTimer& clock, bool inSight = true)
      : text_(text), clock_(clock), gui_(pthread_self()), inSight_(inSight) {
    self_ = this;
    added_ = qtHookData[kAdd];
    removed_ = qtHookData[kRemove];
    qtHookData[kAdd] = reinterpret_cast<quintptr>(&onAdd);
    qtHookData[kRemove] = reinterpret_cast<quintptr>(&onRemove);
    // In the threaded loop this runs on the render thread while the window's
    // thread waits, so its items hold still.
    sync_ = QObject::connect(&window, &QQuickWindow::beforeSynchronizing, &window, [this] {
      if (found_ < 0 && look()) found_ = clock_.nsecsElapsed();
    }, Qt::DirectConnection);
    swap_ = QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [this] {
      if (found_ >= 0 && drawn_ < 0) drawn_ = clock_.nsecsElapsed();
    }, Qt::DirectConnection);
  }
  ~MarkerWatch() {
    QObject::disconnect(sync_);
    QObject::disconnect(swap_);
    qtHookData[kAdd] = added_;
    qtHookData[kRemove] = removed_;
    self_ = nullptr;
  }
  MarkerWatch(const MarkerWatch&) = delete;
  MarkerWatch& operator=(const MarkerWatch&) = delete;

  // Nanoseconds on the clock at the frame swapped with the text, or -1.
  qint64 drawn() const { return drawn_; }
  // When the scene first held it, or -1.
  qint64 found() const { return found_; }

 private:
  static constexpr int kAdd = 3, kRemove = 4;
  using Hook = void (*)(QObject*);

  static void onAdd(QObject* o) {
    MarkerWatch* w = self_;
    if (w && pthread_equal(pthread_self(), w->gui_)) {
      std::lock_guard lock(w->mutex_);
      w->made_.insert(o);
    }
    if (w && w->added_) reinterpret_cast<Hook>(w->added_)(o);
  }
  static void onRemove(QObject* o) {
    MarkerWatch* w = self_;
    if (!w) return;
    {
      std::lock_guard lock(w->mutex_);
      w->made_.erase(o);
    }
    if (w->removed_) reinterpret_cast<Hook>(w->removed_)(o);
  }

  // In sight: inside the window and every clipping area around it, with
  // none of them faded out (a list's cached rows lie outside its clip).
  static bool inSight(QQuickItem* item) {
    if (!item->isVisible() || item->width() <= 0 || item->height() <= 0) return false;
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    if (!r.intersects(QRectF(QPointF(0, 0), item->window()->size()))) return false;
    for (const QQuickItem* p = item; p; p = p->parentItem()) {
      if (p->opacity() <= 0) return false;
      if (p != item && p->clip() && !r.intersects(p->mapRectToScene(QRectF(0, 0, p->width(), p->height()))))
        return false;
    }
    return true;
  }
  // As a test's finders take a text: an item in sight (or shown) that says
  // it, as its text or its accessible name.
  bool says(QQuickItem* item) const {
    if (inSight_ ? !inSight(item) : !item->isVisible()) return false;
    const QVariant own = item->property("text");
    if (own.isValid() && own.toString() == text_) return true;
    for (QObject* child : item->children())
      if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
        return child->property("name").toString() == text_;
    return false;
  }
  bool look() {
    std::lock_guard lock(mutex_);
    for (QObject* o : made_)
      if (QQuickItem* item = qobject_cast<QQuickItem*>(o); item && item->window() && says(item)) return true;
    return false;
  }

  static inline MarkerWatch* self_ = nullptr;
  const QString text_;
  const QElapsedTimer& clock_;
  const pthread_t gui_;
  const bool inSight_;
  quintptr added_ = 0, removed_ = 0;
  std::mutex mutex_;
  std::unordered_set<QObject*> made_;
  std::atomic<qint64> found_{-1}, drawn_{-1};
  QMetaObject::Connection sync_, swap_;
};

}  // namespace kolvbench
