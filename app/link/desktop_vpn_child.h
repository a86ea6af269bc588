// Starting the daemon program as a relay child (the short runs are spawned).
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace kolv::detail {

// Starts the program (no shell) and waits until it runs or has failed to
// start. QCoro's own start waits out its whole time-out when exec fails.
QCoro::Task<bool> startChild(QProcess* process, QString program, QStringList args);

}  // namespace kolv::detail
