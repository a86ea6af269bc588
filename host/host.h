// The host: the window with the application inside, the tray icon, and the
// host end of the kolv/vpn channel.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QStringList>

#include <functional>
#include <memory>

#include "app/desktop/channel.h"
#include "host/args.h"
#include "host/tray.h"
#include "host/window.h"

namespace kolv::host {

class Host : public QObject {
  Q_OBJECT
 public:
  // What puts the application into the window (kolv::startApp, which the
  // host prepares before the window exists; another entry is only called).
  using AppEntry = std::function<bool(QQmlEngine&, QQuickWindow&, const QStringList&)>;

  Host(StartOptions options, QStringList arguments, AppEntry entry = {}, QObject* parent = nullptr);
  ~Host() override;

  // Makes the channel, the window and the application, then shows the window
  // unless started hidden. False when the window or the application's root
  // screen cannot be made.
  bool start();

  // A record from a later start: a non-empty link becomes the pending link
  // and the application hears "link"; the window is shown in every case.
  void handOver(const QByteArray& link);

  HostWindow& window() { return *window_; }
  Tray& tray() { return tray_; }
  Channel& channel() { return *channel_; }

 signals:
  // The application asked to end; the tray icon is gone already.
  void quit();

 private:
  QCoro::Task<QVariant> call(QString method, QVariant argument);
  QVariant windowCommand(const QString& command);
  void onStateChanged();
  void onCloseRequested();
  // Where no tray icon stands, hiding would leave no way back.
  bool canHide() const;

  StartOptions options_;
  QStringList arguments_;
  // Declared before entry_, which takes the entry over.
  bool ownApp_ = false;
  AppEntry entry_;
  QString pending_;
  bool maximised_ = false;
  Tray tray_;
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<HostWindow> window_;
};

// The whole program: the instance check, then the window until "quit".
int run(int argc, char** argv);

}  // namespace kolv::host
