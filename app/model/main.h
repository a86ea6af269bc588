// The application's entry, called by the host once its window exists.
#pragma once

#include <QStringList>

class QQmlEngine;
class QQuickWindow;

namespace kolv {

// Puts the root screen into the window at once, then starts the model
// without waiting for it. The engine must outlive the application.
// Returns false when the root screen cannot be made. arguments: the host's
// whole command line after the program's name, links and options included.
bool startApp(QQmlEngine& engine, QQuickWindow& window, const QStringList& arguments = {});

}  // namespace kolv
