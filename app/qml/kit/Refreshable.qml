import QtQuick
import Kolv

// A page whose data can be reloaded: the top bar's refresh button and the
// shell's refresh command find it through RefreshPages. The action may return
// a promise (or a task with then()); a page whose model has its own busy flag
// binds it to pending.
Item {
    id: page
    default property alias content: holder.data
    property var action: null
    property bool pending: false
    property bool running: false
    readonly property bool busy: running || pending

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    onBusyChanged: RefreshPages.touch()

    // Reloads once; a second call while a reload runs does nothing.
    function refresh() {
        if (busy || typeof action !== "function")
            return Promise.resolve()
        running = true
        let result
        try {
            result = action()
        } catch (e) {
            running = false
            return Promise.reject(e)
        }
        if (result && typeof result.then === "function") {
            return new Promise(function (resolve, reject) {
                result.then(function (v) { page.running = false; resolve(v) },
                            function (e) { page.running = false; reject(e) })
            })
        }
        running = false
        return Promise.resolve(result)
    }

    Component.onCompleted: RefreshPages.add(page)
    Component.onDestruction: RefreshPages.remove(page)

    Item {
        id: holder
        anchors.fill: parent
    }
}
