// The root screen in a window, for the entry and for screen tests.
#pragma once

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace kolv {

class AppModel;

// Makes model the QML AppModel and puts KolvApp into the window's content.
// nullptr (with a warning) when the root cannot be made.
QQuickItem* putRoot(QQmlEngine& engine, QQuickWindow& window, AppModel& model);

}  // namespace kolv
