// One instance per person: the first start listens, a later one hands its
// link to it and ends.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;
class QLocalSocket;

namespace kolv::host {

// The person's endpoint: in $XDG_RUNTIME_DIR, which only they can enter,
// else in the temporary folder under a name with their uid; when another
// user planted something at that name or its lock, in a folder of the
// person's own cache instead.
QString instancePath();

// The hand-over record: the tag "KOLV" (0x4B4F4C56, most significant byte
// first), the link's length as 32 bits in the same order, the link's bytes.
QByteArray handoverRecord(const QByteArray& link);

struct Claim {
  bool second = false;  // another instance of this person runs: end with 0
  int listener = -1;    // the first instance's listening socket, or -1
};

// Decides between first and second start. A second start sends its record
// (empty for no link) and waits for the first's answer until the limit,
// then gives up. An endpoint is taken over only after a connect to it
// failed; one that answers for another user gets nothing and is left alone,
// as is anything at the path that is not this person's socket.
Claim claimInstance(const QString& path, const QByteArray& link,
                    std::chrono::milliseconds limit = std::chrono::seconds(3));

// The first instance's side: takes records from this person's later starts.
class InstanceServer : public QObject {
  Q_OBJECT
 public:
  // listener: from claimInstance; the server owns it from now on.
  explicit InstanceServer(int listener, QObject* parent = nullptr);
  ~InstanceServer() override;

  static constexpr qsizetype kMaxLink = 64 * 1024;

 signals:
  // One record; the link is empty for an empty record.
  void handedOver(const QByteArray& link);

 private:
  void accept();
  void read(QLocalSocket* socket);

  QLocalServer* server_;
  QHash<QLocalSocket*, QByteArray> buffers_;
};

}  // namespace kolv::host
