/*
 * Builds the home page's texts and turns key presses in the window into the shell's command words.
 * The functions in the home namespace work from their arguments alone, today's date included, and
 * HomeHelpers calls them for QML after unpacking variants and reading the current time. ShellKeys
 * is an event filter on one window at a time: a press goes through home::shellCommand to the QML
 * handler, and the handler's answer decides whether the window still gets the key.
 */
#include "app/ui/home.h"

#include <QDateTime>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <algorithm>

#include "app/records/shop_data.h"
#include "app/records/subscription.h"

namespace kolv {

namespace home {

QString dayOf(const QDate& day, const QDate& today) {
  static const char* const months[] = {"января", "февраля", "марта",    "апреля",
                                       "мая",    "июня",    "июля",     "августа",
                                       "сентября", "октября", "ноября", "декабря"};
  // QDate counts months from 1 and the table from 0. An invalid date has month 0 and would read
  // before the table, so callers must pass a valid one.
  QString text = QString::number(day.day()) + ' ' + QString::fromUtf8(months[day.month() - 1]);
  if (day.year() != today.year()) text += ' ' + QString::number(day.year());
  return text;
}

QString subLine(const Sub& sub, const QDate& today) {
  // A subscription that is not ok but has days left is held up by something other than time, so
  // its own status text is shown instead of the ended one.
  if (!sub.ok) return sub.days > 0 ? sub.statusText : QStringLiteral("Закончилась");
  QString line = QStringLiteral("Осталось ") + shop_data::days(sub.days);
  if (sub.expireAt) line += QStringLiteral(" · до ") + dayOf(sub.expireAt->date(), today);
  if (sub.play == QLatin1String("active"))
    line += QStringLiteral(" · продлевает Google Play");
  else if (sub.play == QLatin1String("canceled"))
    line += QStringLiteral(" · продление в Google Play отменено");
  if (sub.wlp) line += QStringLiteral(" · ⚡ Zizuz evirar+");
  return line;
}

QString clock(qint64 elapsedMs) {
  // The division drops the part of a second: 3725999 ms is 3725 s, which reads 01:02:05.
  const qint64 s = std::max<qint64>(0, elapsedMs / 1000);
  return QStringLiteral("%1:%2:%3")
      .arg(s / 3600, 2, 10, QLatin1Char('0'))
      .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

double buttonScale(double available, double cards) {
  // With cards on the page the button may shrink further. A height of 500 without cards gives (500
  // - 262) / 296, about 0.80; with cards of 100 it gives about 0.47, which is raised to 0.56.
  const double floor = cards > 0 ? 0.56 : 0.78;
  return std::clamp((available - 262 - cards) / 296, floor, 1.0);
}

// The numbers tell where a key sits, not what it types, so a shortcut keeps its place when the
// layout produces other letters.
quint32 usageOfScanCode(quint32 scanCode) {
  // X key codes are the kernel's key codes plus 8.
  switch (scanCode) {
    case 10: return 0x7001E;  // 1
    case 11: return 0x7001F;  // 2
    case 12: return 0x70020;  // 3
    case 13: return 0x70021;  // 4
    case 59: return 0x70036;  // comma
    case 41: return 0x70009;  // F
    case 27: return 0x70015;  // R
    default: return 0;
  }
}

QString shellCommand(int key, quint32 scanCode, Qt::KeyboardModifiers modifiers) {
  // Other modifier bits, such as the keypad's, are dropped here; otherwise the exact comparison
  // with Control below would fail for a digit on the keypad.
  const Qt::KeyboardModifiers mods =
      modifiers & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier | Qt::ShiftModifier);
  // Shift is left out on purpose of this test: Shift+Escape and Shift+F5 still give their words,
  // while Control, Alt or Meta with them does not.
  const bool blocked = mods & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier);
  if (key == Qt::Key_Escape) return blocked ? QString() : QStringLiteral("back");
  if (key == Qt::Key_F5) return blocked ? QString() : QStringLiteral("refresh");
  if (mods != Qt::ControlModifier) return QString();
  const quint32 usage = usageOfScanCode(scanCode);
  // Either the character or the position is enough. A key outside the table has usage 0, which
  // equals none of the places, so it can match by character only. When the two point to different
  // shortcuts, the earlier line below wins.
  auto is = [&](int named, quint32 place) { return key == named || usage == place; };
  if (is(Qt::Key_1, 0x7001E)) return QStringLiteral("vpn");
  if (is(Qt::Key_2, 0x7001F)) return QStringLiteral("account");
  if (is(Qt::Key_3, 0x70020)) return QStringLiteral("help");
  if (is(Qt::Key_4, 0x70021)) return QStringLiteral("settings");
  if (is(Qt::Key_Comma, 0x70036)) return QStringLiteral("settings");
  if (is(Qt::Key_F, 0x70009)) return QStringLiteral("find");
  if (is(Qt::Key_R, 0x70015)) return QStringLiteral("refresh");
  return QString();
}

}  // namespace home

QString HomeHelpers::dayOf(const QVariant& time) const {
  QDateTime at = time.toDateTime();
  // Text that is no date gives an empty string; home::dayOf needs a valid date for its month
  // table.
  if (!at.isValid()) return QString();
  return home::dayOf(at.toLocalTime().date(), QDate::currentDate());
}

QString HomeHelpers::subLine(const QVariantMap& m) const {
  Sub s;
  s.statusText = m.value("status_text").toString();
  s.ok = m.value("ok").toBool();
  s.days = m.value("days").toLongLong();
  if (m.value("expire_at").toDateTime().isValid()) s.expireAt = m.value("expire_at").toDateTime();
  // A missing or null play leaves the field as it was made, so neither Google Play ending is
  // added.
  if (!m.value("play").isNull() && m.value("play").isValid()) s.play = m.value("play").toString();
  s.wlp = m.value("wlp").toBool();
  return home::subLine(s, QDate::currentDate());
}

QString HomeHelpers::clock(double sinceMs) const {
  // sinceMs is a moment in milliseconds since the epoch. If the system clock is set back behind
  // it, the difference is negative and home::clock shows zeros.
  return home::clock(QDateTime::currentMSecsSinceEpoch() - qint64(sinceMs));
}

ShellKeys::~ShellKeys() {
  // The QPointer is null when the window was destroyed first, so only a living window is touched.
  if (window_) window_->removeEventFilter(this);
}

void ShellKeys::setWindow(QQuickWindow* window) {
  if (window_ == window) return;
  // The filter leaves the old window before the new one gets it; otherwise presses in both windows
  // would reach the handler.
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window_) window_->installEventFilter(this);
  emit windowChanged();
}

namespace {
// Whether a modal popup (a dialog, a panel) is open over the window: the
// window's overlay then holds the dimmed backdrop that such a popup puts
// under itself (popups of their own are the overlay's other items).
const QQuickItem* overlayOf(const QQuickItem* item) {
  // Matched by class name, since the overlay's class is not part of Qt Quick's public headers.
  // Only the item and its direct children are looked at.
  if (item->inherits("QQuickOverlay")) return item;
  for (const QQuickItem* child : item->childItems())
    if (child->inherits("QQuickOverlay")) return child;
  return nullptr;
}
bool modalOpen(const QQuickWindow* window) {
  const QQuickItem* root = window->contentItem();
  if (!root) return false;
  while (root->parentItem()) root = root->parentItem();
  const QQuickItem* overlay = overlayOf(root);
  if (!overlay && window->contentItem()) overlay = overlayOf(window->contentItem());
  if (!overlay) return false;
  // A backdrop that is hidden or fully faded out does not count, so the shortcuts return once it
  // is gone.
  for (const QQuickItem* child : overlay->childItems())
    if (!child->inherits("QQuickPopupItem") && child->isVisible() && child->opacity() > 0) return true;
  return false;
}
}  // namespace

bool ShellKeys::eventFilter(QObject* watched, QEvent* event) {
  // An unset handler is not callable, so until QML gives one every key passes through untouched.
  if (event->type() != QEvent::KeyPress || !active_ || !handler_.isCallable())
    return QObject::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  // A held key runs its command once; the repeats go on to the items as ordinary input.
  if (key->isAutoRepeat()) return false;
  const QString word = home::shellCommand(key->key(), key->nativeScanCode(), key->modifiers());
  if (word.isEmpty()) return false;
  // A dialog over the shell has the keys: Escape closes it, nothing else
  // reaches the sections.
  if (window_ && modalOpen(window_)) return false;
  const QJSValue handled = handler_.call({QJSValue(word)});
  // True stops the event here. A handler that returns nothing gives undefined, which reads as
  // false, and the key goes on.
  return handled.toBool();
}

}  // namespace kolv
