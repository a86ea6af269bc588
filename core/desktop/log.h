// The daemon's log: one line per event, "YYYY/MM/DD HH:MM:SS kolvd: message".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "desktop/result.h"

namespace kolvd {

// A log larger than kRotateAtStartAbove when the daemon starts, and one that
// reaches kRotateAbove while it runs, is moved aside to ".1"; the kKeptLogs
// newest older ones stay (".1" the newest).
inline constexpr off_t kRotateAtStartAbove = 4 * 1024 * 1024;
inline constexpr off_t kRotateAbove = 16 * 1024 * 1024;
inline constexpr int kKeptLogs = 3;

// Writes one whole line under the process-wide log lock; failures are ignored.
void logf(std::string_view message);
// Writes bytes as they are (the engine child's own lines), counted like logf's.
void logRaw(std::string_view bytes);
// The descriptor the log writes to (standard error until openLog).
int logFd();
// Opens the log, a plain file of this user's with no other name, never
// through a link, in a folder no one else can write; "-" is standard error.
Error openLog(const std::string& path);

}  // namespace kolvd
