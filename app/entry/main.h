// The application's entry, called by the host once its window exists.
#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>

class QQmlEngine;
class QQuickWindow;

namespace kolv {

class AppModel;

// Starts the application before its window exists: the model, not
// awaited, and the loading of the root screen and of the first screen it
// shows, on the engine's own thread while the host makes its window.
// Idempotent; startApp does it when the host did not. The run's model.
AppModel& prepareApp(QQmlEngine& engine);

// Puts the root screen into the window at once, the model started (by
// prepareApp) and not awaited. The engine must outlive the application.
// Returns false when the root screen cannot be made. arguments: the host's
// whole command line after the program's name, links and options included.
bool startApp(QQmlEngine& engine, QQuickWindow& window, const QStringList& arguments = {});

// The first screen's fonts, put in and opened before the window exists: a
// font added later makes the window drop every font engine at its first
// frame and lay out all its text again. The other weights follow that frame.
void loadFirstFonts();

// The host changes a variable of its environment for itself: the programs
// the application starts get the person's own value (none: unset).
void keepForChildren(const QByteArray& name, std::optional<QByteArray> value);

}  // namespace kolv
