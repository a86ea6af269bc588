// The check of a folder the person's files go in, shared by the store, the
// host's single instance and the update hand-over. Qt Core only: the lowest
// unit that every layer above and the host may use.
#pragma once

#include <QString>

namespace kolv::folders {

// Makes the folders of path that are missing, each 0700 whatever the umask,
// when create is set; then checks path itself: a real folder (not a link),
// the person's own and writable by no one else. False with the reason in
// *why otherwise, and the folder is not to be used or read.
bool privateFolder(const QString& path, QString* why, bool create = true);

}  // namespace kolv::folders
