import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kolv

// A modal dialog of the account pages: title, text, the given content, and
// text buttons at the bottom right ("no" first). Closing it any other way
// is a no, unless outside clicks are kept off.
Dialog {
    id: dialog
    // A popup stands beside the root, not in it: the theme's scheme and
    // accent (spinners, fields) are given to it again.
    Material.theme: Theme.materialTheme
    Material.accent: Theme.accent
    property string heading
    property string text
    property bool keepOnOutside: false
    default property alias content: extra.data
    property alias buttons: buttonRow.data
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, parent ? parent.width - 48 : 440)
    modal: true
    Overlay.modal: Shade {}
    readonly property FocusBack focusBack: FocusBack { popup: dialog }
    closePolicy: keepOnOutside ? Popup.CloseOnEscape : Popup.CloseOnEscape | Popup.CloseOnPressOutside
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
        HeadText {
            width: dialog.availableWidth
            size: 20
            text: dialog.heading
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        MutedText {
            visible: dialog.text !== ""
            width: dialog.availableWidth
            size: 15
            text: dialog.text
        }
        Column {
            id: extra
            width: dialog.availableWidth
            spacing: 12
        }
        Row {
            id: buttonRow
            anchors.right: parent.right
            anchors.rightMargin: -12
            spacing: 4
        }
    }
}
