import QtQuick
import Kolv

// A section's first page by address: the page when its file is built in,
// a quiet placeholder until then.
Item {
    id: holder
    property url source
    property var properties: ({})
    readonly property Item page: loader.item as Item
    Loader {
        id: loader
        anchors.fill: parent
        // A section whose page is not built in yet is no error at start.
        Component.onCompleted: if (Ui.builtIn(holder.source)) setSource(holder.source, holder.properties)
    }
    MutedText {
        anchors.centerIn: parent
        visible: loader.status === Loader.Error || loader.status === Loader.Null
        text: "Скоро здесь появится этот раздел"
    }
}
