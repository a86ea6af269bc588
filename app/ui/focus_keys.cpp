#include "focus_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include <algorithm>
#include <cmath>

namespace kolv {

namespace {

bool isEnter(const QKeyEvent* key) {
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
         (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// The button's own Space, so a checkable one toggles and one that goes
// disabled on press behaves as it does for Space.
void sendSpace(QObject* to, QEvent::Type type) {
  QKeyEvent space(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QCoreApplication::sendEvent(to, &space);
}

// The margin a ring outside the control takes.
constexpr qreal kOutside = 4;

bool fitsOutside(const QQuickItem* item) {
  const QRectF ring = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                          .adjusted(-kOutside, -kOutside, kOutside, kOutside);
  for (const QQuickItem* p = item->parentItem(); p; p = p->parentItem())
    if (p->clip() && !p->mapRectToScene(QRectF(0, 0, p->width(), p->height())).contains(ring)) return false;
  return true;
}

// The room kept round an item scrolled into view: its focus ring's.
constexpr qreal kRevealMargin = kOutside + 4;

bool isTextInput(const QQuickItem* item) {
  return item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

bool isPress(QEvent::Type type) {
  return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick || type == QEvent::TouchBegin ||
         type == QEvent::TabletPress;
}

bool isRelease(QEvent::Type type) {
  return type == QEvent::MouseButtonRelease || type == QEvent::TouchEnd || type == QEvent::TouchCancel ||
         type == QEvent::TabletRelease;
}

}  // namespace

KeyFocus::KeyFocus(QObject* parent) : QObject(parent) {
  // The application's filter: a filter on the window never sees a press
  // (Qt Quick hands pointer events to its items directly). It sees the
  // window's keys too.
  qApp->installEventFilter(this);
}

KeyFocus::~KeyFocus() = default;

void KeyFocus::setWindow(QQuickWindow* window) {
  if (window == window_) return;
  QObject::disconnect(focusWatch_);
  window_ = window;
  pressed_ = nullptr;
  keyboard_ = false;
  if (window_) {
    focusWatch_ = connect(window_, &QQuickWindow::activeFocusItemChanged, this, &KeyFocus::update);
  }
  update();
  emit windowChanged();
}

// Innermost area first: each scroll moves the item in the areas around it.
// An area that does not scroll itself (a list laid into its page) follows
// its page, so only the page is moved.
void KeyFocus::reveal(QQuickItem* item) {
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!p->inherits("QQuickFlickable") || !p->property("interactive").toBool()) continue;
    const qreal view = p->height();
    const qreal content = p->property("contentHeight").toReal();
    if (content <= view) continue;
    const QRectF box = item->mapRectToItem(p, QRectF(0, 0, item->width(), item->height()));
    const qreal y = p->property("contentY").toReal();
    qreal to = y;
    // Taller than the view: its top shows.
    if (box.bottom() + kRevealMargin > view) to = y + box.bottom() + kRevealMargin - view;
    if (box.top() - kRevealMargin < to - y) to = y + box.top() - kRevealMargin;
    const qreal origin = p->property("originY").toReal();
    to = std::clamp(to, origin, origin + content - view);
    if (std::abs(to - y) >= 0.5) p->setProperty("contentY", to);
  }
}

void KeyFocus::update() {
  QQuickItem* now = window_ ? window_->activeFocusItem() : nullptr;
  if (now != focused_) {
    focused_ = now;
    // Controls and text fields only: a page or a group that takes the focus
    // as a whole would be scrolled to its top.
    if (now && now != window_->contentItem() && !pointerDown_ && (now->activeFocusOnTab() || isTextInput(now)))
      reveal(now);
  }
  QQuickItem* focus = window_ && keyboard_ ? window_->activeFocusItem() : nullptr;
  if (focus && (focus == window_->contentItem() || !focus->activeFocusOnTab() || isTextInput(focus)))
    focus = nullptr;
  const bool outside = focus && fitsOutside(focus);
  if (focus == shown_ && outside == roomOutside_) return;
  shown_ = focus;
  roomOutside_ = outside;
  emit shownChanged();
}

bool KeyFocus::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (isPress(type) || isRelease(type)) {
    if (!window_) return false;
    const auto* item = qobject_cast<QQuickItem*>(watched);
    if (watched != window_ && (!item || item->window() != window_)) return false;
    // What the release's own handlers focus (a click that opens something)
    // is the pointer's doing too: cleared once the release is handled.
    if (isPress(type))
      pointerDown_ = true;
    else
      QMetaObject::invokeMethod(this, [this] { pointerDown_ = false; }, Qt::QueuedConnection);
    if (pointerDown_ && isPress(type) && keyboard_) {
      keyboard_ = false;
      update();
    }
    return false;
  }
  if (watched != window_) return false;
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      break;
    default:
      return false;
  }
  auto* key = static_cast<QKeyEvent*>(event);
  if (event->type() == QEvent::KeyPress && !keyboard_ &&
      (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
    // Set before the move, so the item that takes the focus shows it.
    keyboard_ = true;
    update();
  }
  if (!isEnter(key)) return false;
  if (event->type() == QEvent::KeyPress) {
    QQuickItem* focus = window_->activeFocusItem();
    if (!focus || !focus->inherits("QQuickAbstractButton") || !focus->isEnabled()) return false;
    if (!key->isAutoRepeat()) {
      pressed_ = focus;
      sendSpace(focus, QEvent::KeyPress);
    }
    return true;
  }
  if (!pressed_) return false;
  if (key->isAutoRepeat()) return true;
  QPointer<QObject> was = pressed_;
  pressed_ = nullptr;
  sendSpace(was, QEvent::KeyRelease);
  return true;
}

}  // namespace kolv
