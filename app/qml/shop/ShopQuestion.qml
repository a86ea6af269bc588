import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kolv

// A question before an action: no on the left, yes on the right; closing it
// any other way is a no. answered(true) only for yes.
Dialog {
    id: question
    // A popup stands beside the root, not in it: the theme's scheme and
    // accent (spinners, fields) are given to it again.
    Material.theme: Theme.materialTheme
    Material.accent: Theme.accent
    property string heading
    property string message
    property string no
    property string yes
    signal answered(bool yes)
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    modal: true
    Overlay.modal: Shade {}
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
            width: question.availableWidth
            size: 20
            text: question.heading
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        MutedText {
            width: question.availableWidth
            size: 15
            text: question.message
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: -12
            spacing: 4
            KitButton { kind: "text"; text: question.no; onClicked: question.reject() }
            KitButton { kind: "text"; text: question.yes; onClicked: question.accept() }
        }
    }
    onAccepted: answered(true)
    onRejected: answered(false)
}
