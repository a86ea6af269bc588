pragma Singleton
import QtQuick

// Kit operations that need the screen tree. (No import of the module here:
// the panel is made by URL, so the singleton does not depend on its types.)
QtObject {
    // The most entries a choice list shows (periods, payment methods, preset
    // amounts, device counts, packs, countries): a person picks among a few,
    // and a longer list from the service is cut here rather than drawn.
    readonly property int choices: 12
    // The first n entries of list that keep takes: a choice list reads no
    // further into a long list than it shows.
    function firstOf(list, n, keep) {
        const out = []
        for (let i = 0; i < list.length && out.length < n; ++i)
            if (keep(list[i])) out.push(list[i])
        return out
    }

    // The panel that is open now, or null.
    property QtObject panel: null

    // Opens a panel over the window of `from` with the content component;
    // the promise gives the value it was closed with (undefined by its close
    // button or a click beside it). `tall` has no effect on the desktop.
    function showPanel(from, content, tall) {
        return new Promise(function (resolve, reject) {
            const made = Qt.createComponent(Qt.resolvedUrl("Panel.qml"))
            const overlay = from && from.Window.window ? from.Window.window.contentItem : null
            const panel = made.status === Component.Ready
                ? made.createObject(overlay, { content: content }) : null
            if (!panel) {
                reject(new Error("kit: the panel cannot be made: " + made.errorString()))
                return
            }
            panel.finished.connect(function (v) {
                resolve(v)
                panel.destroy()
            })
            panel.open()
        })
    }
}
