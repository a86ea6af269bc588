// The one error through which every daemon-side failure reaches the model.
#pragma once

#include <QString>

#include <stdexcept>

namespace kolv {

// An expected failure (a std::runtime_error, like every failure the app's
// general handlers catch; program faults are std::logic_error). The message
// is either our own Russian text or the daemon's error text word for word.
class DesktopError : public std::runtime_error {
 public:
  explicit DesktopError(const QString& message)
      : std::runtime_error(message.toStdString()), message(message) {}

  QString message;
};

}  // namespace kolv
