/*
 * Shows the application's state as a tray icon with a menu, fed by maps of texts. The first map
 * builds the icon if a tray can take it; otherwise the map is kept and the session bus is watched
 * until a panel is ready. Once the icon stands, further maps only change its texts and picture.
 * User actions leave as signals: a click on the icon, or a command word from the menu. Removing
 * the icon also drops a waiting map and its watch, so the next map starts afresh.
 */
#include "host/tray.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QTextBoundaryFinder>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace kolv::host {

namespace {

constexpr qsizetype kTipUnits = 127;
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

bool watcherOnBus() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  // The interface is null without a bus connection, and a failed query reads as false.
  return bus && bus->isServiceRegistered(kWatcher).value();
}

// The panel's watcher is on the bus and the panel has registered with it as
// the host that shows the icons: what Qt asks before it makes its D-Bus icon.
bool watcherReady() {
  if (!watcherOnBus()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
  // Blocks the caller for up to two seconds. A timeout or an error is not a ReplyMessage and
  // counts as not ready.
  const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage &&
         reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

// An X notification area (the selection _NET_SYSTEM_TRAY_S<screen> has an
// owner), which Qt's own icon falls back to.
bool xTray() {
  // Null when Qt does not run on X11, so there is no notification area to look for.
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return false;
  int screen = 0;
  // The screen number follows the last dot: ":0.1" gives 1, while ":0" has no dot and stays 0.
  if (const char* display = std::getenv("DISPLAY"); display && std::strchr(display, '.'))
    screen = std::atoi(std::strrchr(display, '.') + 1);
  const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
  // The 1 asks for the atom only if it exists, so looking does not create it. xcb allocates the
  // replies, and the caller frees them.
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.constData()), nullptr);
  xcb_window_t owner = XCB_WINDOW_NONE;
  if (atom && atom->atom != XCB_ATOM_NONE) {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    if (reply) owner = reply->owner;
    std::free(reply);
  }
  std::free(atom);
  return owner != XCB_WINDOW_NONE;
}

QString text(const QVariantMap& map, const char* key) {
  const QVariant v = map.value(QLatin1String(key));
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

// A menu text shows an ampersand only when it is doubled.
QString label(const QString& text) {
  // "Save & quit" becomes "Save && quit"; a single ampersand would turn into a shortcut mark.
  QString shown = text;
  return shown.replace(u'&', QStringLiteral("&&"));
}

// A cat's head from the front in a 100 by 100 box, the eyes cut out.
QPainterPath markPath() {
  QPainterPath head;
  head.moveTo(8, 66);
  head.cubicTo(8, 52, 10, 44, 14, 38);
  head.lineTo(20, 8);
  head.lineTo(40, 28);
  head.cubicTo(46, 26, 54, 26, 60, 28);
  head.lineTo(80, 8);
  head.lineTo(86, 38);
  head.cubicTo(90, 44, 92, 52, 92, 66);
  head.cubicTo(92, 84, 74, 94, 50, 94);
  head.cubicTo(26, 94, 8, 84, 8, 66);
  head.closeSubpath();
  for (const qreal cx : {33.0, 67.0}) {
    // Mirrors one eye about x = 50: the left one runs from x = 22 to 43, the right one from 78 to
    // 57, both dropping from y = 58 to 66.
    const qreal inner = cx < 50 ? 1 : -1;  // the eyes slant towards the nose
    head.moveTo(cx - 11 * inner, 58);
    head.cubicTo(cx - 4 * inner, 54, cx + 6 * inner, 58, cx + 10 * inner, 66);
    head.cubicTo(cx + 2 * inner, 70, cx - 8 * inner, 66, cx - 11 * inner, 58);
    head.closeSubpath();
  }
  // The eyes lie inside the head, so a point in them is enclosed twice and stays unfilled,
  // whichever way the outlines run.
  head.setFillRule(Qt::OddEvenFill);
  return head;
}

}  // namespace

QString trayTooltip(const QString& line) {
  QString tip = QStringLiteral("KOLV · ") + line;
  if (tip.size() <= kTipUnits) return tip;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, tip);
  // The limit counts UTF-16 units, so it can fall inside a character: with an emoji in units 126
  // and 127, the cut moves back from 127 to 126. The max below matters because left() with a
  // negative length returns the whole string.
  graphemes.setPosition(kTipUnits);
  if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
  return tip.left(std::max<qsizetype>(graphemes.position(), 0));
}

QIcon markIcon(bool on) {
  static const QPainterPath path = markPath();
  const QColor color = on ? QColor(0xF6, 0xCA, 0x2F) : QColor(0x8E, 0x8E, 0x8E);
  QIcon icon;
  for (const int side : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    QPixmap picture(side, side);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the 100-unit box onto the picture: at side 32 the factor is 0.32, and the middle, 50,
    // lands on 16.
    painter.scale(side / 100.0, side / 100.0);
    painter.fillPath(path, color);
    // Painting has to end before the icon takes its copy of the pixmap.
    painter.end();
    icon.addPixmap(picture);
  }
  return icon;
}

Tray::Tray(QObject* parent) : QObject(parent) {}

Tray::~Tray() { remove(); }

bool Tray::available() {
  return (watcherReady() || xTray()) && QSystemTrayIcon::isSystemTrayAvailable();
}

void Tray::watcherCame() {
  // Several signals and a queued call lead here, possibly before the panel is ready or after the
  // wait is over. Returning early keeps the waiting map for the next one.
  if (!pending_ || !available()) return;
  // Copied because remove() clears pending_ before apply() reads the map.
  const QVariantMap map = *pending_;
  remove();
  apply(map);
  emit arrived();
}

QString Tray::tooltip() const { return icon_ ? icon_->toolTip() : QString(); }

void Tray::build() {
  menu_ = std::make_unique<QMenu>();
  // A disabled entry that only displays the status line. The texts stay empty until apply() fills
  // them right after build().
  line_ = menu_->addAction(QString());
  line_->setEnabled(false);
  menu_->addSeparator();
  action_ = menu_->addAction(QString());
  open_ = menu_->addAction(QString());
  menu_->addSeparator();
  quit_ = menu_->addAction(QString());
  connect(action_, &QAction::triggered, this, [this] { emit command(QStringLiteral("toggle")); });
  connect(open_, &QAction::triggered, this, [this] { emit command(QStringLiteral("open")); });
  connect(quit_, &QAction::triggered, this, [this] { emit command(QStringLiteral("quit")); });

  icon_ = std::make_unique<QSystemTrayIcon>();
  // The tray icon does not take ownership of the menu, so menu_ has to outlive it.
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) emit clicked();
  });
}

void Tray::apply(const QVariantMap& map) {
  // Read before build() sets icon_, since it also decides on the show() at the end. Availability
  // is checked only for a first icon; one that stands is just updated.
  const bool first = !icon_;
  if (first && !available()) {
    // Qt's icon, made now, would never reach a watcher that comes later.
    pending_ = map;
    // The watch is set up once per wait; another map that arrives meanwhile only replaces
    // pending_.
    if (!watcher_) {
      watcher_ = std::make_unique<QDBusServiceWatcher>(kWatcher, QDBusConnection::sessionBus(),
                                                       QDBusServiceWatcher::WatchForRegistration);
      connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, &Tray::watcherCame);
      // The panel may register as the host only after its watcher's name.
      QDBusConnection::sessionBus().connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"),
                                            this, SLOT(watcherCame()));
      // Either may have come between the look and the watch.
      QMetaObject::invokeMethod(this, &Tray::watcherCame, Qt::QueuedConnection);
    }
    return;
  }
  if (first) build();
  // Only the exact word "on" gives the coloured picture; a missing or different value gives the
  // grey one.
  on_ = text(map, "state") == QLatin1String("on");
  const QString line = text(map, "line");
  line_->setText(label(line));
  action_->setText(label(text(map, "action")));
  open_->setText(label(text(map, "open")));
  quit_->setText(label(text(map, "quit")));
  // Drawn once, at first use, because pixmaps need the GUI application to exist.
  static const QIcon colour = markIcon(true), grey = markIcon(false);
  icon_->setIcon(on_ ? colour : grey);
  icon_->setToolTip(trayTooltip(line));
  if (first) icon_->show();
}

void Tray::remove() {
  pending_.reset();
  if (watcher_) {
    // This subscription is held by the bus connection, not by watcher_, so resetting the watcher
    // would not end it.
    QDBusConnection::sessionBus().disconnect(kWatcher, kWatcherPath, kWatcher,
                                             QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(watcherCame()));
  }
  watcher_.reset();
  if (icon_) icon_->hide();
  // The icon goes before the menu it points to. The actions belong to the menu and die with it,
  // hence the cleared pointers.
  icon_.reset();
  menu_.reset();
  line_ = action_ = open_ = quit_ = nullptr;
}

}  // namespace kolv::host
