pragma Singleton
import QtQuick
import Kolv

// Kit operations that need the screen tree.
QtObject {
    readonly property Component panelComponent: Component { Panel {} }

    // Opens a panel over the window of `from` with the content component;
    // the promise gives the value it was closed with (undefined by its close
    // button or a click beside it). `tall` has no effect on the desktop.
    function showPanel(from, content, tall) {
        return new Promise(function (resolve) {
            const overlay = from && from.Window.window ? from.Window.window.contentItem : null
            const panel = panelComponent.createObject(overlay, { content: content })
            panel.finished.connect(function (v) {
                resolve(v)
                panel.destroy()
            })
            panel.open()
        })
    }
}
