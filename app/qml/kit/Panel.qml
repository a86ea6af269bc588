import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kolv

// The panel over the current page: a modal dialog at most 460 wide with a
// close button. The content gets `panel` and closes it with panel.done(v);
// the close button and a click beside it close it without a value.
Popup {
    id: panel
    // A popup stands beside the root, not in it: the theme's scheme and
    // accent (spinners, fields) are given to it again.
    Material.theme: Theme.materialTheme
    Material.accent: Theme.accent
    property Component content: null
    property var value: undefined
    signal finished(var value)

    modal: true
    dim: true
    Overlay.modal: Shade {}
    // Its own keys (Escape closes it only while it has the focus).
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // The control that had the focus when it opened gets it back when the
    // panel closes and nothing else took it.
    property Item opener: null
    onAboutToShow: {
        const w = parent ? parent.Window.window : null
        opener = w ? w.activeFocusItem : null
    }
    // Whether item lies in the panel.
    function holds(item) {
        const top = contentItem ? contentItem.parent : null
        for (let p = item; p; p = p.parent)
            if (p === top) return true
        return false
    }
    function giveBack() {
        const w = parent ? parent.Window.window : null
        const back = opener
        if (!w || !back || !back.visible || !back.enabled || !back.activeFocusOnTab) return
        const now = w.activeFocusItem
        if (now === null || now === w.contentItem || holds(now)) back.forceActiveFocus(Qt.TabFocusReason)
    }
    anchors.centerIn: Overlay.overlay
    width: Math.min(Theme.panelMaxWidth, (parent ? parent.width : Theme.panelMaxWidth) - 32)
    height: Math.min(implicitHeight, (parent ? parent.height : implicitHeight) - 32)
    padding: 0

    function done(v) {
        value = v
        close()
    }
    onOpened: Kit.panel = panel
    // A closing panel no longer holds the keys: an Escape while it fades
    // out is the page's in front.
    onAboutToHide: if (Kit.panel === panel) Kit.panel = null
    onClosed: {
        if (Kit.panel === panel) Kit.panel = null
        giveBack()
        finished(value)
    }

    background: Rectangle {
        color: Theme.surfaceContainerHigh
        radius: Theme.dialogRadius
        antialiasing: true
    }
    contentItem: Item {
        implicitHeight: body.implicitHeight + 30
        Accessible.role: Accessible.Dialog
        Accessible.name: "Панель"
        clip: true
        Loader {
            id: body
            y: 30
            width: parent.width
            height: parent.height - 30
            sourceComponent: panel.content
            onLoaded: if (item.panel !== undefined) item.panel = panel
        }
        IconButton {
            id: closeButton
            objectName: "panelClose"
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 4
            anchors.rightMargin: 4
            implicitWidth: 36
            implicitHeight: 36
            glyph: "close"
            iconSize: 20
            color: Theme.onSurfaceVariant
            text: "Закрыть"
            tip: "Закрыть"
            onClicked: panel.done(undefined)
        }
    }
}
