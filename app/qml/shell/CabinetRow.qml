import QtQuick
import Kolv

// The service's web cabinet. Until the model can open it the row takes no
// taps.
RowItem {
    readonly property bool opens: typeof AppModel.openCabinet === "function"
    icon: "open_in_new"
    title: "Личный кабинет"
    subtitle: "Партнёрская программа и всё остальное"
    opacity: opens ? 1 : 0.5
    action: opens ? function () { AppModel.openCabinet("subs") } : null
}
