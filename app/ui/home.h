// The home page's and the shell's pure helpers: the date text, a
// subscription's line, the connection clock, the connect button's box, and
// the shell's keyboard shortcuts by character or by key position. Home in
// QML; ShellKeys watches the window's keys for the shell.
#pragma once

#include <QDate>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace kolv {

struct Sub;

namespace home {

// "5 марта"; the year follows when it is not today's year.
QString dayOf(const QDate& day, const QDate& today);
// One subscription's status line.
QString subLine(const Sub& sub, const QDate& today);
// Elapsed time as H:MM:SS (hours at least two digits, not wrapped); a time
// before the start reads 00:00:00.
QString clock(qint64 elapsedMs);
// The connect button's scale for an available height and the cards' height.
double buttonScale(double available, double cards);

// The HID usage (page 7) of the key at a position of this platform's
// keyboard (the X key code under xcb), 0 for keys outside the shortcuts.
quint32 usageOfScanCode(quint32 scanCode);
// The shell's command word for a key press, or "" when the shell leaves the
// key alone: "back" (Escape), "refresh", the section words, "find".
QString shellCommand(int key, quint32 scanCode, Qt::KeyboardModifiers modifiers);

}  // namespace home

class HomeHelpers : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Home)
  QML_SINGLETON
 public:
  explicit HomeHelpers(QObject* parent = nullptr) : QObject(parent) {}
  // A local time (a date, or the ISO text of one).
  Q_INVOKABLE QString dayOf(const QVariant& time) const;
  // A subscription as the model shows it (its JSON member names).
  Q_INVOKABLE QString subLine(const QVariantMap& sub) const;
  Q_INVOKABLE QString clock(double sinceMs) const;
  Q_INVOKABLE double buttonScale(double available, double cards) const {
    return home::buttonScale(available, cards);
  }
};

// The shell's keyboard handler: watches the key presses of a window before
// any item gets them and hands each shortcut's command word to handler,
// which answers whether it was handled (a handled key goes nowhere else).
class ShellKeys : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  Q_PROPERTY(bool active MEMBER active_ NOTIFY activeChanged)
  Q_PROPERTY(QJSValue handler READ handler WRITE setHandler)
 public:
  explicit ShellKeys(QObject* parent = nullptr) : QObject(parent) {}
  ~ShellKeys() override;
  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);
  QJSValue handler() const { return handler_; }
  void setHandler(const QJSValue& h) { handler_ = h; }

 signals:
  void windowChanged();
  void activeChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QQuickWindow> window_;
  bool active_ = true;
  QJSValue handler_;
};

}  // namespace kolv
