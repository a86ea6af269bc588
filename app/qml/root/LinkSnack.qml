import QtQuick
import QtQuick.Controls
import Kolv

// A link that the desktop did not open says so for 4 seconds, at the foot
// of the window over whatever shows (a dialog included). It takes no
// clicks: the buttons under it stay in reach.
Item {
    id: holder
    // The overlay is there once the holder is in the window.
    readonly property Item overlay: holder.Overlay.overlay

    Rectangle {
        id: snack
        property string message
        parent: holder.overlay ? holder.overlay : holder
        z: 1000
        visible: timer.running
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height - 24 : 0
        width: Math.min(parent ? parent.width - 48 : 400, label.implicitWidth + 40)
        height: label.implicitHeight + 28
        radius: Theme.snackRadius
        color: Theme.snackBackground

        Connections {
            target: AppModel
            function onLinkFailed(message) {
                snack.message = message
                timer.restart()
            }
        }
        Timer { id: timer; interval: 4000 }
        Text {
            id: label
            anchors.centerIn: parent
            width: Math.min(implicitWidth, snack.parent ? snack.parent.width - 88 : 360)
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
}
