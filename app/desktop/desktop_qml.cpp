/*
 * Gives QML the window's maximised state and its commands: the host's reports and one initial
 * question both end in setZoomed, which signals only a real change, while commands are started
 * without waiting.
 */
#include "app/desktop/desktop_qml.h"
#include "app/service/task.h"
#include "app/service/log.h"

#include <QPointer>

#include "app/desktop/desktop.h"

namespace kolv {

namespace {

QCoro::Task<> askZoomed(QPointer<DesktopQml> self, std::function<void(bool)> set) {
  try {
    const bool on = co_await Desktop::zoomed();
    if (self) set(on);
  } catch (const ChannelError&) {
    // The first report from the host sets it.
  }
}

QCoro::Task<> sendWindow(QString command) {
  try {
    co_await Desktop::window(std::move(command));
  } catch (const ChannelError&) {
  }
}

}  // namespace

DesktopQml::DesktopQml(QObject* parent) : QObject(parent) {}

void DesktopQml::followZoomed() {
  QPointer<DesktopQml> self(this);
  auto set = [self](bool on) {
    if (self) self->setZoomed(on);
  };
  // Registered before the question is asked, so a report arriving while the answer is pending is
  // not missed.
  Desktop::onZoomed(set);
  unawaited(askZoomed(self, set), logDesktop(), "zoomed");
}

void DesktopQml::window(const QString& command) { unawaited(sendWindow(command), logDesktop(), "window"); }

void DesktopQml::setZoomed(bool on) {
  if (on == zoomed_) return;
  zoomed_ = on;
  emit zoomedChanged();
}

}  // namespace kolv
