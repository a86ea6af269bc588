// The daemon's log: one line per event, "YYYY/MM/DD HH:MM:SS kolvd: message".
#pragma once

#include <string>
#include <string_view>

#include "desktop/result.h"

namespace kolvd {

// Writes one whole line under the process-wide log lock; failures are ignored.
void logf(std::string_view message);
// The descriptor the log writes to (standard error until openLog), so that
// the engine child's own output goes into the same file.
int logFd();
// Opens the log (rotating it first when past 4 MiB) and makes it the writer.
Error openLog(const std::string& path);

}  // namespace kolvd
