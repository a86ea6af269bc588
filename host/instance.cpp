#include "host/instance.h"
#include "app/service/log.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/service/folders.h"

namespace kolv::host {

namespace {

constexpr quint32 kTag = 0x4B4F4C56;
using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// A path too long for an address (a runtime folder deep in a temporary
// tree) is named through a descriptor of its folder, which *folder holds
// until the caller closes it: the name works at any depth.
bool addressOf(const QByteArray& path, sockaddr_un* address, int* folder) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  *folder = -1;
  QByteArray name = path;
  if (size_t(path.size()) >= sizeof address->sun_path) {
    const qsizetype cut = path.lastIndexOf('/');
    if (cut < 0) return false;
    const QByteArray dir = cut == 0 ? QByteArray("/") : path.left(cut);
    *folder = open(dir.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*folder < 0) return false;
    name = "/proc/self/fd/" + QByteArray::number(*folder) + path.mid(cut);
  }
  if (name.isEmpty() || size_t(name.size()) >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, name.constData(), size_t(name.size()));
  return true;
}

bool peerIsMe(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}

enum class Dial { connected, refused, busy, failed };

// Never blocks: a listener whose backlog is full answers EAGAIN at once, and
// is dialled again until the deadline, when it counts as not answering.
Dial dial(const sockaddr_un& address, int* out, Clock::time_point deadline) {
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Dial::failed;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      *out = fd;
      return Dial::connected;
    }
    const int error = errno;
    close(fd);
    if (error == ECONNREFUSED || error == ENOENT) return Dial::refused;
    if (error != EAGAIN && error != EINTR) return Dial::failed;
    if (remainingMs(deadline) == 0) return Dial::busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, remainingMs(deadline))));
  }
}

// Writes the record and waits for the one-byte answer, both until the deadline.
void sendRecord(int fd, const QByteArray& record, Clock::time_point deadline) {
  qsizetype sent = 0;
  while (sent < record.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) return;
    const ssize_t n = ::send(fd, record.constData() + sent, size_t(record.size() - sent),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n > 0) sent += n;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, remainingMs(deadline)) > 0) {
    char answer;
    [[maybe_unused]] ssize_t n = recv(fd, &answer, 1, MSG_DONTWAIT);
  }
}

// The lock that keeps two starts from taking over the same stale endpoint.
int lockFor(const QByteArray& path, Clock::time_point deadline) {
  const int fd = open((path + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || remainingMs(deadline) == 0) {
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fd;
}

int listenAt(const QByteArray& path, const sockaddr_un& address) {
  struct stat st {};
  if (lstat(path.constData(), &st) == 0) {
    // Only this person's own dead socket is taken over.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) return -1;
    if (unlink(path.constData()) != 0) return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const mode_t mask = umask(077);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  umask(mask);
  if (!bound || ::listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Something at path that this person did not leave there: another user's
// entry, or one of the wrong kind.
bool planted(const QByteArray& path, bool socket) {
  struct stat st {};
  if (lstat(path.constData(), &st) != 0) return false;
  return st.st_uid != getuid() || (socket ? !S_ISSOCK(st.st_mode) : !S_ISREG(st.st_mode));
}

}  // namespace

QString instancePath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + QStringLiteral("/KOLV.app");
  const QString shared = QDir::tempPath() + QStringLiteral("/KOLV.app-%1").arg(getuid());
  const QByteArray name = QFile::encodeName(shared);
  if (!planted(name, true) && !planted(name + ".lock", false)) return shared;
  // Another user took our name in the shared folder (a socket that answers
  // for them, or a lock they hold): a name in a folder of the person's own.
  const QString folder =
      QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/kolv");
  QString why;
  if (!folders::privateFolder(folder, &why)) {
    qCWarning(logHost).noquote() << "instance: " + shared + " is another user's and " + why;
    return shared;
  }
  qCWarning(logHost).noquote() << "instance: " + shared + " is another user's; using a private name";
  return folder + QStringLiteral("/KOLV.app");
}

QByteArray handoverRecord(const QByteArray& link) {
  QByteArray record(8, '\0');
  qToBigEndian(kTag, record.data());
  qToBigEndian(quint32(link.size()), record.data() + 4);
  return record + link;
}

Claim claimInstance(const QString& path, const QByteArray& link, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const QByteArray file = QFile::encodeName(path);
  sockaddr_un address;
  int folder = -1;
  const bool named = addressOf(file, &address, &folder);
  const auto closeFolder = qScopeGuard([folder] {
    if (folder >= 0) close(folder);
  });
  if (!named) return {};

  const int lock = lockFor(file, deadline);
  Claim claim;
  int fd = -1;
  switch (dial(address, &fd, deadline)) {
    case Dial::connected:
      if (lock >= 0) close(lock);
      if (peerIsMe(fd)) {
        sendRecord(fd, handoverRecord(link), deadline);
        claim.second = true;
      }
      // Another user's endpoint at our path: nothing goes to it, and this
      // start runs on its own.
      close(fd);
      return claim;
    case Dial::busy:
      // Alive but not taking anyone within the limit: a first instance that
      // does not answer, so this start gives up as a second one.
      claim.second = true;
      break;
    case Dial::refused:
      claim.listener = listenAt(file, address);
      break;
    case Dial::failed:
      break;
  }
  if (lock >= 0) close(lock);
  return claim;
}

InstanceServer::InstanceServer(int listener, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
  if (!server_->listen(qintptr(listener))) close(listener);
}

InstanceServer::~InstanceServer() = default;

void InstanceServer::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (!peerIsMe(int(socket->socketDescriptor()))) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    buffers_.insert(socket, {});
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      buffers_.remove(socket);
      socket->deleteLater();
    });
    // A start that never finishes its record does not stay connected.
    QTimer::singleShot(std::chrono::seconds(5), socket, [socket] { socket->abort(); });
    read(socket);
  }
}

void InstanceServer::read(QLocalSocket* socket) {
  auto it = buffers_.find(socket);
  if (it == buffers_.end()) return;
  QByteArray& buffer = *it;
  buffer += socket->read(kMaxLink + 8 - buffer.size());
  if (buffer.size() < 8) return;
  const quint32 tag = qFromBigEndian<quint32>(buffer.constData());
  const quint32 length = qFromBigEndian<quint32>(buffer.constData() + 4);
  if (tag != kTag || length > kMaxLink) {
    buffers_.erase(it);
    socket->abort();
    return;
  }
  if (buffer.size() < qsizetype(8 + length)) return;
  const QByteArray link = buffer.mid(8, length);
  buffers_.erase(it);
  socket->write("\x01", 1);
  socket->disconnectFromServer();
  emit handedOver(link);
}

}  // namespace kolv::host
