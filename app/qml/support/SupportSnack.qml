import QtQuick
import Kolv

// The page's snack message, at the bottom for 4 seconds.
Rectangle {
    id: snack
    function show(message) {
        label.text = message
        timer.restart()
    }
    visible: timer.running
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 20
    width: Math.min(parent.width - 32, label.implicitWidth + 32)
    height: label.implicitHeight + 24
    radius: Theme.snackRadius
    color: Theme.snackBackground
    Timer { id: timer; interval: 4000 }
    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, snack.parent.width - 64)
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        color: Theme.snackText
        font.family: Theme.bodyFamily
        font.pixelSize: Theme.sp(14)
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
