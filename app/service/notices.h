// Local notifications: the desktop's notification service (freedesktop
// notifications on the session bus), with a tray message as the fall-back
// where no such service answers. Notifications are shown under fixed ids of
// ours; a tap hands the notification's payload to onTap.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

namespace kolv {

class Notices {
 public:
  Notices() = delete;

  // The identity the notifications carry.
  static constexpr const char* kAppName = "KOLV";
  static constexpr const char* kDesktopEntry = "kolv";

  // True once the desktop accepted our notifications; never false again.
  static bool ready();
  // Receives the payload of a tapped notification ("" when it had none).
  static std::function<void(QString)> onTap;
  // The payload of the notification whose tap started the program. The
  // freedesktop service does not start programs for their notifications, so
  // here it stays none; the model takes it once all the same.
  static std::optional<QString> launchPayload;

  // A fall-back for a desktop without a notification service: shows a
  // message at the tray icon and calls tapped(payload) when it is clicked;
  // false when it could not. The host sets it where it has a tray.
  using TrayMessage = std::function<bool(QString title, QString body, QString payload)>;
  static void setTrayMessage(TrayMessage show);
  // A click on the fall-back's message.
  static void tapped(const QString& payload);

  // Attaches to the notification service once; with taps, also to its taps.
  static QCoro::Task<bool> init(bool taps = true);
  // Whether notifications may be posted: always here.
  static QCoro::Task<bool> allowed();
  // Nothing to ask for on this desktop.
  static QCoro::Task<> permit();
  // True when the notification was handed to the desktop.
  static QCoro::Task<bool> show(int id, QString title, QString body, QString payload);
  // Removes a notification; never fails.
  static QCoro::Task<> hide(int id);

  // The most a notification shows of a title and of a body, in UTF-16 units.
  static constexpr qsizetype kTitleMax = 256;
  static constexpr qsizetype kBodyMax = 1024;

  // A service text as a notification shows it: without what plain::text
  // drops, bounded by plain::bounded to kTitleMax or kBodyMax (a title's
  // line breaks become spaces, a body keeps them; a tab is a space), and
  // markup characters escaped for a desktop that reads markup.
  static QString shown(const QString& text, bool markup, bool title);

  // How long a call to the notification service may take.
  static int callTimeoutMs;
  // Forgets everything, as at program start (tests).
  static void reset();
};

}  // namespace kolv
