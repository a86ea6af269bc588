// The keyboard's side of the controls: which item shows the focus ring (the
// one that took focus while the person was using the keys), Enter pressing
// the focused button as Space does (desktop people expect both, and the
// controls take only Space), and every scrolling area around an item that
// takes the focus other than by a click scrolled until it shows whole.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace kolv {

class KeyFocus : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The window whose keys are watched.
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  // The control that has the focus from the keyboard, or null: none has,
  // the pointer was used since, or the focus is in a text field (whose own
  // border shows it).
  Q_PROPERTY(QQuickItem* shown READ shown NOTIFY shownChanged)
  // Whether a ring a few pixels outside the shown control would be drawn
  // whole: no clipping area around it (a card, a list) cuts it.
  Q_PROPERTY(bool roomOutside READ roomOutside NOTIFY shownChanged)

 public:
  explicit KeyFocus(QObject* parent = nullptr);
  ~KeyFocus() override;

  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);
  QQuickItem* shown() const { return shown_; }
  bool roomOutside() const { return roomOutside_; }

 signals:
  void windowChanged();
  void shownChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();
  void reveal(QQuickItem* item);

  QPointer<QQuickWindow> window_;
  QMetaObject::Connection focusWatch_;
  bool keyboard_ = false;
  // A button of the pointer is down: what it focuses is where it points.
  bool pointerDown_ = false;
  QPointer<QQuickItem> focused_;
  QPointer<QQuickItem> shown_;
  bool roomOutside_ = false;
  // The button an Enter went down on, until it comes up.
  QPointer<QObject> pressed_;
};

}  // namespace kolv
