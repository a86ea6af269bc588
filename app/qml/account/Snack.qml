import QtQuick
import Kolv

// The short message after a copy or a share, for 4 seconds.
Rectangle {
    id: snack
    property string message
    function show(text) { message = text; timer.restart() }
    visible: timer.running
    width: Math.min(parent ? parent.width - 32 : 400, label.implicitWidth + 32)
    height: label.implicitHeight + 24
    radius: Theme.snackRadius
    color: Theme.snackBackground
    Timer { id: timer; interval: 4000 }
    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, (snack.parent ? snack.parent.width - 64 : 368))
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
