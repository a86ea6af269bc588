// Self-update on the desktop (the DesktopVpn operations declared in
// desktop_vpn.h). Copies live in the person's own cache folder, never in the
// shared temporary folder, and are removed without following links.
#include "app/desktop/desktop_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qcoro/qcorotimer.h>
#include <sodium.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <cstring>

#include "app/desktop/desktop.h"
#include "app/link/desktop_vpn.h"
#include "app/link/vpn.h"
#include "app/service/store.h"

namespace kolv {

namespace {

constexpr qint64 kReadPiece = 1 << 20;

QString osError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Removes the entry name under dir: a folder with everything in it, anything
// else (links included) as itself. Never follows a link; false on any failure.
bool removeAt(int dir, const char* name) {
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir, name, 0) == 0;
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ok = removeAt(fd, e->d_name) && ok;
  }
  closedir(d);
  return ok && unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

// Copies from into a new file to (never through a link), mode 0700: the
// installer is a program. Empty on success, else the failure.
QString copyFile(const QString& from, const QString& to) {
  const int in = open(QFile::encodeName(from).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno == ENOENT ? QStringLiteral("no such file") : osError(errno);
  const int out = open(QFile::encodeName(to).constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    const int err = errno;
    close(in);
    return osError(err);
  }
  QString failure;
  char buffer[1 << 16];
  while (failure.isEmpty()) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = osError(errno);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && failure.isEmpty();) {
      const ssize_t w = write(out, buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failure = osError(errno);
      else done += w;
    }
  }
  close(in);
  if (close(out) != 0 && failure.isEmpty()) failure = osError(errno);
  return failure;
}

}  // namespace

QCoro::Task<std::optional<QString>> Vpn::checkUpdate(QString path, QString expected) {
  return DesktopVpn::checkUpdate(std::move(path), std::move(expected));
}

QCoro::Task<bool> Vpn::installUpdate(QString path, QString expected) {
  return DesktopVpn::installUpdate(std::move(path), std::move(expected));
}

QString DesktopVpn::updateName() { return QStringLiteral("kolv-update.run"); }

QCoro::Task<std::optional<QString>> DesktopVpn::checkUpdate(QString path, QString expected) {
  if (!QFileInfo::exists(path)) co_return QStringLiteral("нет файла");
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw UpdateFileError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
  // libsodium's SHA-256 is about 1.6x Qt's here; one buffer is read
  // into for the whole file.
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  QByteArray piece(kReadPiece, Qt::Uninitialized);
  // A piece at a time, letting the event loop run between pieces, so a large
  // installer does not freeze the window.
  for (;;) {
    const qint64 n = file.read(piece.data(), kReadPiece);
    if (n < 0)
      throw UpdateFileError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    if (n == 0) break;
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(piece.constData()),
                              quint64(n));
    if (file.atEnd()) break;
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  }
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, sum);
  const QString digest = QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(sum), sizeof sum).toHex());
  if (expected.isEmpty() || digest != expected.toLower())
    co_return QStringLiteral("другая контрольная сумма");
  co_return std::nullopt;
}

QCoro::Task<bool> DesktopVpn::installUpdate(QString path, QString expected) {
  // The copy goes beside the download, in the person's own cache folder. The
  // check and the start name the copy by its path, so no one else may be able
  // to change anything on it: the cache folder is the person's alone, and the
  // copy's folder is made fresh and checked by lstat once made.
  const QString folder = QFileInfo(path).absolutePath();
  QString why;
  if (!folders::privateFolder(folder, &why, false))
    throw UpdateFileError(QStringLiteral("the update folder is not used: %1").arg(why));
  QByteArray pattern = QFile::encodeName(folder + "/kolv-update-XXXXXX");
  if (!mkdtemp(pattern.data()))
    throw UpdateFileError(
        QStringLiteral("cannot make a folder in %1: %2").arg(folder, osError(errno)));
  const QString copyDir = QFile::decodeName(pattern);
  struct stat made {};
  if (lstat(pattern.constData(), &made) != 0 || !S_ISDIR(made.st_mode) ||
      made.st_uid != geteuid() || (made.st_mode & 077) != 0) {
    removeAt(AT_FDCWD, pattern.constData());
    throw UpdateFileError(QStringLiteral("the folder %1 is not the person's alone").arg(copyDir));
  }
  const QString copy = copyDir + "/" + updateName();
  if (const QString failed = copyFile(path, copy); !failed.isEmpty()) {
    removeAt(AT_FDCWD, pattern.constData());
    throw UpdateFileError(QStringLiteral("cannot copy %1: %2").arg(path, failed));
  }

  const std::optional<QString> reason = co_await checkUpdate(copy, expected);
  if (reason) {
    removeAt(AT_FDCWD, pattern.constData());
    throw InstallError(QStringLiteral("файл обновления изменился после проверки"));
  }
  // The installer is a program: the person's own, started as it is.
  QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  // Detached and without a shell: the options reach it as they stand.
  QProcess starter;
  starter.setProgram(copy);
  starter.setArguments(desktop_update::installerOptions());
  starter.setWorkingDirectory(copyDir);
  starter.setStandardInputFile(QProcess::nullDevice());
  starter.setStandardOutputFile(QProcess::nullDevice());
  starter.setStandardErrorFile(QProcess::nullDevice());
  if (!starter.startDetached())
    throw UpdateFileError(
        QStringLiteral("cannot start the installer: %1").arg(starter.errorString()));

  co_await Desktop::quit();
  co_return true;
}

QCoro::Task<> DesktopVpn::dropUpdateCopies(QString folder) {
  const QByteArray where = QFile::encodeName(folder);
  const int dir = open(where.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) co_return;
  DIR* d = fdopendir(dir);
  if (!d) {
    close(dir);
    co_return;
  }
  const uid_t me = geteuid();
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "kolv-update-", 12) != 0) continue;
    struct stat st {};
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only our own folders; a link or a file of that name stays.
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    removeAt(dir, e->d_name);  // a copy still in use stays for a later run
  }
  closedir(d);
}

}  // namespace kolv
