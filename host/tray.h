// The notification-area icon: its picture by the tunnel's state, the
// application's status line as its tip, and its menu.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class QAction;
class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;

namespace kolv::host {

// "KOLV · " and the line, at most 127 UTF-16 units, cut back to the last
// whole character (a flag or an emoji is never split).
QString trayTooltip(const QString& line);

// The brand mark in colour (tunnel on) or in grey.
QIcon markIcon(bool on);

class Tray : public QObject {
  Q_OBJECT
 public:
  explicit Tray(QObject* parent = nullptr);
  ~Tray() override;

  // The application's "tray" map: "state" ("on" gives the colour icon),
  // "line", "action", "open", "quit"; a missing or non-text key is empty.
  // Shows the icon the first time, updates it after. Where the desktop has
  // no notification area yet, the icon comes once the panel's watcher
  // appears on the bus.
  void apply(const QVariantMap& map);
  void remove();
  bool shown() const { return icon_ != nullptr; }
  // Whether the desktop has a notification area now: the panel's watcher on
  // the session bus, or an X tray. Asked without Qt, which decides once per
  // process and would never see a watcher that comes later.
  static bool available();

  // What the icon shows now.
  bool vpnOn() const { return on_; }
  QString tooltip() const;

 signals:
  // The menu's choice: "toggle", "open" or "quit".
  void command(const QString& word);
  // A plain click on the icon.
  void clicked();
  // The icon came up after the application first asked for it.
  void arrived();

 private slots:
  void watcherCame();

 private:
  void build();

  bool on_ = false;
  std::optional<QVariantMap> pending_;  // asked for while no tray was there
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QAction* line_ = nullptr;
  QAction* action_ = nullptr;
  QAction* open_ = nullptr;
  QAction* quit_ = nullptr;
};

}  // namespace kolv::host
