#include "app/service/log.h"

#include "app/service/task.h"

namespace kolv {

// Debug lines are off unless asked for: "kolv.*.debug=true".
Q_LOGGING_CATEGORY(logStore, "kolv.store", QtInfoMsg)
Q_LOGGING_CATEGORY(logApi, "kolv.api", QtInfoMsg)
Q_LOGGING_CATEGORY(logLink, "kolv.link", QtInfoMsg)
Q_LOGGING_CATEGORY(logDesktop, "kolv.desktop", QtInfoMsg)
Q_LOGGING_CATEGORY(logUpdate, "kolv.update", QtInfoMsg)
Q_LOGGING_CATEGORY(logModel, "kolv.model", QtInfoMsg)
Q_LOGGING_CATEGORY(logUi, "kolv.ui", QtInfoMsg)
Q_LOGGING_CATEGORY(logHost, "kolv.host", QtInfoMsg)

namespace {

QCoro::Task<> watched(QCoro::Task<> task, const QLoggingCategory& log, const char* what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    qCWarning(log).noquote() << what << "failed:" << e.what();
  } catch (...) {
    qCWarning(log).noquote() << what << "failed";
  }
}

}  // namespace

void unawaited(QCoro::Task<> task, const QLoggingCategory& log, const char* what) {
  // The watching coroutine lives on until the task ends: a task let go of
  // is freed when it finishes, and nothing it throws passes this point.
  static_cast<void>(watched(std::move(task), log, what));
}

}  // namespace kolv
