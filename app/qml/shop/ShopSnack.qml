import QtQuick
import QtQuick.Controls
import Kolv

// A snack message at the bottom of the window for 4 seconds.
Popup {
    id: snack
    property string text
    function show(message) {
        text = message
        open()
        timer.restart()
    }
    parent: Overlay.overlay
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    width: Math.min(parent ? parent.width - 48 : 400, label.implicitWidth + 40)
    padding: 14
    closePolicy: Popup.NoAutoClose
    background: Rectangle { radius: Theme.snackRadius; color: Theme.snackBackground }
    contentItem: Text {
        id: label
        text: snack.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.snackText
        font.family: Theme.bodyFamily
        font.pixelSize: Theme.sp(14)
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Timer { id: timer; interval: 4000; onTriggered: snack.close() }
}
