// Small file helpers of the system side: whole reads and crash-safe writes.
#pragma once

#include <string>

#include "desktop/result.h"

namespace kolvd {

Result<std::string> readWhole(const std::string& path);

// How writeAtomic syncs.
enum class Sync {
  // Not at all: a crash of the computer may leave the old file (or, on some
  // file systems, none), a crash of the daemon never does.
  none,
  // The new file before the rename, then the folder: a crash leaves either
  // the old file or the new one. The first error ends the write and the
  // old file stays as it was.
  before,
  // The rename first, then the file and the folder: the same on disk once
  // it returns, for half the journal commits; a crash before then may leave
  // an empty file. Only for a file that another record can put right.
  after,
};

// Writes path + ".new" with the mode and renames it over path. With reuse,
// a path + ".new" that is there already (the last moveAside's) is written
// over in place rather than made anew: only for a file that nobody else
// reads, since a reader may still hold that old copy. It spares the file
// system a new file and a freed one each time.
Error writeAtomic(const std::string& path, const std::string& text, unsigned mode, Sync sync = Sync::before,
                  bool reuse = false);
// writeAtomic without a sync that keeps the new file open: its descriptor,
// for syncAt when the caller chooses, or -1 with *error.
int writeAtomicOpen(const std::string& path, const std::string& text, unsigned mode, Error* error);
// Syncs the file open as fd, then the folder that holds path; false when
// either failed.
bool syncAt(int fd, const std::string& path);

// Takes path away as path + ".new", for a later writeAtomic with reuse.
void moveAside(const std::string& path);

// writeAtomic in two halves, without syncs: stageAtomic writes path + ".new"
// and changes nothing at path; commitStaged renames it over path. What was
// staged and is not to be used goes with dropStaged.
Error stageAtomic(const std::string& path, const std::string& text, unsigned mode);
Error commitStaged(const std::string& path);
void dropStaged(const std::string& path);

// Creates the folder and its missing parents with mode 0755.
Error makeFolders(const std::string& path);

// "open x: No such file or directory"
std::string sysError(const std::string& what, const std::string& path, int err);

}  // namespace kolvd
