// The one way to run a task that nobody awaits: its failure is logged at
// warning level instead of being lost with the task.
#pragma once

#include <qcoro/qcorotask.h>

#include <QLoggingCategory>

namespace kolv {

// Runs task to its end on its own; an exception it ends with is logged to
// log as "<what> failed: <why>". Where a person waits for the outcome, the
// task itself puts its failure where the screen shows it.
void unawaited(QCoro::Task<> task, const QLoggingCategory& log, const char* what);

}  // namespace kolv
