// The host's one window: frameless, with the application inside.
#pragma once

#include <QQuickWindow>

namespace kolv::host {

class FrameItem;

class HostWindow : public QQuickWindow {
  Q_OBJECT
 public:
  HostWindow();

  // Placed on the screen that holds the point (120, 60), else the primary.
  void place();
  bool maximised() const;  // not while minimised
  bool minimised() const;
  // Shows, restores from minimised, raises and activates.
  void showAndActivate();
  // Minimised as it is: a maximised window stays maximised under it.
  void minimise();

 signals:
  // The person or the application asked to close; the window stays.
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  FrameItem* frame_;
  bool wasMaximised_ = false;  // before it was minimised
};

}  // namespace kolv::host
