// The window calls as the screens reach them.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kolv {

// QML singleton Desktop: the caption bar's window commands and the
// window's maximised state as the host reports it.
class DesktopQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Desktop)
  QML_SINGLETON
  Q_PROPERTY(bool zoomed READ zoomed NOTIFY zoomedChanged)

 public:
  explicit DesktopQml(QObject* parent = nullptr);

  bool zoomed() const { return zoomed_; }

  // Follows the host's "zoomed" reports from now on, then asks once; a
  // failed question keeps the value.
  Q_INVOKABLE void followZoomed();
  // "minimize", "zoom" or "close"; not awaited, failures are dropped.
  Q_INVOKABLE void window(const QString& command);

 signals:
  void zoomedChanged();

 private:
  void setZoomed(bool on);

  bool zoomed_ = false;
};

}  // namespace kolv
