import QtQuick
import QtQuick.Controls
import Kolv

// The short notice (a copy, a sent form), for 4 seconds: one look and one
// place for every page, centred at the bottom of the window over the pages
// and their dialogs, wherever the page declares it.
Rectangle {
    id: snack
    property string message
    function show(text) { message = text; timer.restart() }

    parent: Overlay.overlay
    z: 1000
    visible: timer.running
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    width: Math.min(parent ? parent.width - 48 : 400, label.implicitWidth + 32)
    height: label.implicitHeight + 24
    radius: Theme.snackRadius
    color: Theme.snackBackground
    Timer { id: timer; interval: 4000 }
    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, snack.width - 32)
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        color: Theme.snackText
        font.family: Theme.bodyFamily
        font.pixelSize: Theme.sp(14)
        text: snack.message
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
