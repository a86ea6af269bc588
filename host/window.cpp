#include "host/window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include "host/frame.h"

namespace kolv::host {

HostWindow::HostWindow() : frame_(new FrameItem(contentItem())) {
  setFlags(Qt::Window | Qt::FramelessWindowHint);
  setTitle(QStringLiteral("KOLV"));
  // Above the application's items, which the frame lets the pointer through to.
  frame_->setZ(1e6);
  auto fit = [this] { frame_->setSize(contentItem()->size()); };
  connect(contentItem(), &QQuickItem::widthChanged, frame_, fit);
  connect(contentItem(), &QQuickItem::heightChanged, frame_, fit);
  connect(this, &QWindow::windowStateChanged, this, [this] {
    if (!minimised()) wasMaximised_ = maximised();
  });
}

void HostWindow::place() {
  QScreen* screen = QGuiApplication::screenAt(QPoint(120, 60));
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) {
    setGeometry(QRect(QPoint(120, 60), kWindowSize));
    setMinimumSize(kMinimumSize);
    return;
  }
  const QRect work = screen->availableGeometry();
  setScreen(screen);
  setMinimumSize(kMinimumSize.boundedTo(work.size()));
  setGeometry(centred(kWindowSize, work));
}

bool HostWindow::minimised() const { return windowStates() & Qt::WindowMinimized; }

bool HostWindow::maximised() const {
  return !minimised() && (windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen));
}

void HostWindow::showAndActivate() {
  // Back to what it was before it was minimised.
  if (minimised()) {
    if (wasMaximised_) {
      showMaximized();
    } else {
      showNormal();
    }
  }
  setVisible(true);
  raise();
  requestActivate();
}

void HostWindow::minimise() {
  // showMinimized() would first ask the manager to unmaximise, and the way
  // back would pass through a normal window before it is maximised again.
  setWindowStates(windowStates() | Qt::WindowMinimized);
  setVisible(true);
}

void HostWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  emit closeRequested();
}

}  // namespace kolv::host
