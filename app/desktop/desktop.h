// The application's calls to the host: window, tray, and start at login.
#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

#include "app/desktop/channel.h"  // ChannelError: how every failed host call ends

namespace kolv {

// Static facade of the window and tray calls over the kolv/vpn channel.
// Each call fails with ChannelError when the host is missing or answers
// "not implemented".
class Desktop {
 public:
  Desktop() = delete;

  // The host shows, restores and activates its window.
  static QCoro::Task<> showWindow();
  // The host answers, removes its tray icon and ends the program.
  static QCoro::Task<> quit();
  // "minimize", "zoom" (maximise, or restore a maximised window) or "close"
  // (hide to the tray).
  static QCoro::Task<> window(QString command);
  // Whether the window is maximised; a null answer is false.
  static QCoro::Task<bool> zoomed();
  // The tray icon's state ("on", "busy", "off"), line and action label;
  // failures are only logged, with "tray: ".
  static QCoro::Task<> tray(QString action, QString line, QString state);
  // The host's "zoomed" reports: true exactly when it sends the boolean true.
  static void onZoomed(std::function<void(bool)> callback);
  // The tray menu's commands: "toggle", "open" or "quit".
  static void onTray(std::function<void(QString)> callback);

  // Whether the person's autostart entry exists (and is not switched off).
  static QCoro::Task<bool> startsAtLogin();
  // Writes the autostart entry (the running program with " --hidden") or
  // removes it. Fails with StartAtLoginError when the file cannot be changed.
  static QCoro::Task<> setStartsAtLogin(bool on);
};

// The autostart entry could not be written or removed.
class StartAtLoginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace desktop {

// $XDG_CONFIG_HOME/autostart/kolv.desktop
QString autostartPath();
// The whole entry that starts program hidden at login.
QString autostartEntry(const QString& program);
// program as one quoted Exec argument, escaped as the desktop-entry format
// requires; empty when it cannot be written there (control characters).
QString execArgument(const QString& program);

}  // namespace desktop

}  // namespace kolv
