import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kolv

// A question or a notice over the window in the theme's dialog look: the
// heading, the text, and the buttons (the default children) at the end.
Dialog {
    id: dialog
    // A popup stands beside the root, not in it: the theme's scheme and
    // accent (spinners, fields) are given to it again.
    Material.theme: Theme.materialTheme
    Material.accent: Theme.accent
    property string heading
    property string body
    property real headingSize: 17
    default property alias buttons: buttonRow.data

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(400, parent ? parent.width - 48 : 400)
    modal: true
    Overlay.modal: Shade {}
    readonly property FocusBack focusBack: FocusBack { popup: dialog }
    padding: 24
    topPadding: 22
    bottomPadding: 12
    background: Rectangle {
        radius: Theme.dialogRadius
        color: Theme.surfaceContainerHigh
        antialiasing: true
    }
    contentItem: Column {
        spacing: 12
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.heading
        HeadText {
            width: dialog.availableWidth
            size: dialog.headingSize
            lineFactor: 1.3
            text: dialog.heading
        }
        MutedText {
            width: dialog.availableWidth
            size: 15
            text: dialog.body
        }
        Row {
            id: buttonRow
            anchors.right: parent.right
            anchors.rightMargin: -12
            spacing: 4
        }
    }
}
