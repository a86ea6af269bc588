import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv

// The centred message of the payment views and the shop's error: a round
// badge with a picture or an icon, a title, a muted text, an optional filled
// button and extra items under it; at most 440 wide, scrolling when tall.
Flickable {
    id: message
    property string icon
    property color iconColor: Theme.onSurface
    property Component picture: null
    property string title
    property string text
    property string label
    signal clicked()
    default property alias extras: extraColumn.data

    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 48)
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: KitScrollBar {}

    ColumnLayout {
        id: column
        width: Math.min(440, message.width - 32)
        x: (message.width - width) / 2
        y: Math.max(24, (message.height - implicitHeight) / 2)
        spacing: 0
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 84
            Layout.preferredHeight: 84
            radius: 42
            color: Theme.surfaceContainer
            Loader {
                anchors.centerIn: parent
                sourceComponent: message.picture
                active: message.picture !== null
            }
            Icon {
                anchors.centerIn: parent
                visible: message.picture === null
                name: message.icon
                size: 40
                color: message.iconColor
            }
        }
        HeadText {
            Layout.fillWidth: true
            Layout.topMargin: 20
            horizontalAlignment: Text.AlignHCenter
            size: 21
            text: message.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
        }
        MutedText {
            Layout.fillWidth: true
            Layout.topMargin: 8
            horizontalAlignment: Text.AlignHCenter
            size: 15.5
            text: message.text
        }
        KitButton {
            visible: message.label !== ""
            Layout.fillWidth: true
            Layout.topMargin: 24
            text: message.label
            onClicked: message.clicked()
        }
        ColumnLayout {
            id: extraColumn
            Layout.fillWidth: true
            // A layout of items that keep their own width would be no wider
            // than its widest; the extras centre in the whole column.
            Layout.maximumWidth: Infinity
            Layout.topMargin: 12
            spacing: 8
        }
    }
}
