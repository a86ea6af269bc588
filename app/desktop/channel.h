// The in-process method channel between the host and the application.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <functional>
#include <stdexcept>

namespace kolv {

// A failed channel call: no handler at the other end, a method that end does
// not serve ("not implemented"), or the handler's own failure, as its text.
class ChannelError : public std::runtime_error {
 public:
  explicit ChannelError(const QString& message)
      : std::runtime_error(message.toStdString()), message(message) {}

  QString message;
};

// The channel name the host and the application share.
inline const QString kVpnChannel = QStringLiteral("kolv/vpn");

// One named channel with two ends. A call made at one end reaches the other
// end's handler on a later turn of the event loop, and its answer comes back
// on a later turn again, so either end may call the other from inside a
// handler without re-entering itself.
//
// Values are what the standard codec carries: null (an invalid QVariant),
// bool, text, or a map of texts to texts. Anything else is refused.
class Channel : public QObject {
  Q_OBJECT
 public:
  enum class End { host, app };
  // Answers one call; throws ChannelError to fail it.
  using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant argument)>;

  // Opens the channel under its name; the newest channel of a name is the
  // one find() gives. Closing it fails the calls still waiting on it.
  explicit Channel(QString name = kVpnChannel, QObject* parent = nullptr);
  ~Channel() override;

  static Channel* find(const QString& name = kVpnChannel);
  static bool isValue(const QVariant& value);
  // The failure a handler throws for a method it does not serve.
  static ChannelError notImplemented();

  QString name() const { return name_; }
  // Sets the handler of the calls that arrive at this end (replacing one).
  void setHandler(End end, Handler handler);
  bool hasHandler(End end) const;
  // A call from one end to the other; its answer, or ChannelError.
  QCoro::Task<QVariant> call(End from, QString method, QVariant argument = {});
  // The same call without waiting for it; the answer and failures are dropped.
  void send(End from, QString method, QVariant argument = {});

 private:
  Handler& handler(End end) { return end == End::host ? host_ : app_; }

  QString name_;
  Handler host_;
  Handler app_;
};

}  // namespace kolv
