import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kolv

// A question of the subscription, add-on and balance pages in the kit's look:
// a title, a text or content of its own, "Отмена" and the page's word on the
// right. Any other way of closing it is a no; it goes once closed.
Dialog {
    id: dialog
    // A popup stands beside the root, not in it: the theme's scheme and
    // accent (spinners, fields) are given to it again.
    Material.theme: Theme.materialTheme
    Material.accent: Theme.accent
    property string text
    property string yes
    default property alias content: extra.data
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    modal: true
    Overlay.modal: Shade {}
    padding: 24
    topPadding: 22
    bottomPadding: 12
    header: null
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
            text: dialog.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        MutedText {
            width: dialog.availableWidth
            visible: dialog.text !== ""
            size: 15
            text: dialog.text
        }
        Item {
            id: extra
            width: dialog.availableWidth
            height: childrenRect.height
            visible: children.length > 0
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: -12
            spacing: 4
            KitButton { kind: "text"; text: "Отмена"; onClicked: dialog.reject() }
            KitButton { kind: "text"; text: dialog.yes; onClicked: dialog.accept() }
        }
    }
    onClosed: destroy()
}
