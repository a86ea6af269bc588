/*
 * Decides whether a folder is a real directory, owned by the effective user and writable by nobody
 * else, after making it and its missing parents if asked. On failure the reason goes to why, which
 * must then point to a string.
 */
#include "app/service/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

namespace kolv {

namespace {
QString osError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }
}  // namespace

namespace folders {

bool privateFolder(const QString& path, QString* why, bool create) {
  const QString clean = QDir::cleanPath(QDir(path).absolutePath());
  const QByteArray whole = QFile::encodeName(clean);
  if (create) {
    // Each missing folder on the way is made 0700: the umask may be 000.
    for (qsizetype at = 1; at <= whole.size(); ++at) {
      // For "/a/b" this tries "/a", then "/a/b".
      if (at < whole.size() && whole.at(at) != '/') continue;
      const QByteArray part = whole.left(at);
      // EEXIST lets existing folders keep their mode; a file in the last place is caught below.
      if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST) {
        *why = clean + ": " + osError(errno);
        return false;
      }
    }
  }
  struct stat st {};
  // lstat does not follow a link at the path itself, so S_ISLNK can see it.
  if (::lstat(whole.constData(), &st) != 0) {
    *why = clean + ": " + osError(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *why = clean + " is a link";
  } else if (!S_ISDIR(st.st_mode)) {
    *why = clean + " is not a folder";
  } else if (st.st_uid != ::geteuid()) {
    *why = clean + QStringLiteral(" belongs to user %1").arg(st.st_uid);
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = clean + QStringLiteral(" can be written by others (mode %1)")
                       .arg(st.st_mode & 07777, 4, 8, QChar('0'));
  } else {
    // Mode 0755 passes, as others may read; 0775 fails on its group write bit.
    return true;
  }
  return false;
}

}  // namespace folders

}  // namespace kolv
