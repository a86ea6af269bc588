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

    contentItem: Item {
        implicitWidth: row.implicitWidth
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
                text: way.text
                font: way.font
                color: way.textColor
                textFormat: Text.PlainText
                elide: Text.ElideRight
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
