import QtQuick
import QtQuick.Templates as T

// The control that had the focus when a dialog opened gets it back when
// the dialog closes and nothing else took it: closed by Escape or by one of
// its buttons, the focus would be left nowhere and the next Tab would start
// again at the top of the window.
QtObject {
    id: back
    required property T.Popup popup
    property Item opener: null

    function windowOf() { return popup.parent ? popup.parent.Window.window : null }
    // Whether item lies in the dialog.
    function holds(item) {
        const top = popup.contentItem ? popup.contentItem.parent : null
        for (let p = item; p; p = p.parent)
            if (p === top) return true
        return false
    }
    readonly property Connections watch: Connections {
        target: back.popup
        function onAboutToShow() {
            const w = back.windowOf()
            const now = w ? w.activeFocusItem : null
            back.opener = now !== null && !back.holds(now) ? now : null
        }
        function onClosed() {
            const w = back.windowOf()
            const to = back.opener
            back.opener = null
            if (!w || !to || !to.visible || !to.enabled || !to.activeFocusOnTab) return
            const now = w.activeFocusItem
            if (now === null || now === w.contentItem || back.holds(now)) to.forceActiveFocus(Qt.TabFocusReason)
        }
    }
}
