import QtQuick
import QtQuick.Controls
import Kolv

// One sidebar row: icon, label and an optional trailing indicator.
AbstractButton {
    id: item
    property string glyph
    property string glyphFilled
    property string label
    property bool selected: false
    property Component trailing: null
    property string trailingTip

    implicitHeight: 42
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected

    background: Rectangle {
        radius: 12
        color: item.selected ? (Theme.dark ? Qt.alpha(Theme.accent, 0.2) : Theme.accent)
             : item.pressed ? Theme.pressed : item.hovered ? Theme.hover : "transparent"
    }
    contentItem: Item {
        Icon {
            id: glyphIcon
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            size: 20
            name: item.selected ? item.glyphFilled : item.glyph
            color: item.selected ? (Theme.dark ? Theme.onSurface : Theme.onPrimary) : Theme.onSurfaceVariant
        }
        Text {
            anchors.left: glyphIcon.right
            anchors.leftMargin: 12
            anchors.right: end.left
            anchors.verticalCenter: parent.verticalCenter
            text: item.label
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: item.selected && !Theme.dark ? Theme.onPrimary : Theme.onSurface
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.sp(14.5)
            font.weight: item.selected ? Font.Bold : Font.Medium
        }
        Loader {
            id: end
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: item.trailing
            Tip {
                visible: item.trailingTip !== "" && endArea.containsMouse
                text: item.trailingTip
            }
            MouseArea {
                id: endArea
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.NoButton
            }
        }
    }
}
