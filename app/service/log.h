// The app's logging categories, one per layer; failures are warnings, traces
// are debug lines, off unless QT_LOGGING_RULES turns them on (README).
#pragma once

#include <QLoggingCategory>

namespace kolv {

Q_DECLARE_LOGGING_CATEGORY(logStore)    // kolv.store: the key file, the secure store
Q_DECLARE_LOGGING_CATEGORY(logApi)      // kolv.api: the service, pictures, notifications
Q_DECLARE_LOGGING_CATEGORY(logLink)     // kolv.link: the daemon link
Q_DECLARE_LOGGING_CATEGORY(logDesktop)  // kolv.desktop: the host's calls, opened links
Q_DECLARE_LOGGING_CATEGORY(logUpdate)   // kolv.update: the update's download and hand-over
Q_DECLARE_LOGGING_CATEGORY(logModel)    // kolv.model: AppModel's operations
Q_DECLARE_LOGGING_CATEGORY(logUi)       // kolv.ui: the screens' helpers and the entry
Q_DECLARE_LOGGING_CATEGORY(logHost)     // kolv.host: the host's window, renderer and instance

}  // namespace kolv
