import QtQuick
import QtQuick.Controls
import Kolv

// A button of the sign-in screen with an icon (by name, or a mark item)
// before its text.
KitButton {
    id: way
    property string iconName: ""
    property color iconColor: ink
    property Component mark: null
    property color textColor: ink

    // A label too long for one line at a large text size takes two, and
    // the button grows to hold them.
    implicitHeight: Math.max(kind === "text" ? 40 : Theme.buttonHeight, row.implicitHeight + 16)
    contentItem: Item {
        // The label's natural width, not its shrunk one: a button sized by
        // itself that asked its shrunk label would stay shrunk after one
        // narrow layout (the back button's label once ran into its arrow).
        implicitWidth: (row.children[0].visible ? 30 : 0)
            + (row.children[1].visible ? row.children[1].width + 10 : 0) + label.implicitWidth
        implicitHeight: row.implicitHeight
        opacity: way.enabled ? 1 : 0.45
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 10
            Icon {
                visible: way.iconName !== "" && way.mark === null
                name: way.iconName
                size: 20
                color: way.iconColor
                anchors.verticalCenter: parent.verticalCenter
            }
            Loader {
                active: way.mark !== null
                visible: active
                sourceComponent: way.mark
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: label
                readonly property real room: way.availableWidth - (row.children[0].visible ? 30 : 0)
                    - (row.children[1].visible ? row.children[1].width + 10 : 0)
                width: Math.min(implicitWidth, Math.max(0, room))
                text: way.text
                font: way.font
                color: way.textColor
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
