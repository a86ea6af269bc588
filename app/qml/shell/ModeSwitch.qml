import QtQuick
import QtQuick.Controls
import Kolv

// What goes through the tunnel: the whole computer or only the programs
// that take the system's proxy.
Rectangle {
    id: bar
    radius: 13
    color: Theme.surfaceContainer
    implicitHeight: Math.max(left.implicitHeight, right.implicitHeight) + 6
    readonly property bool icons: width >= 360 * Theme.textFactor

    component Segment: AbstractButton {
        id: seg
        property bool value
        property string glyph
        property string tip
        readonly property bool selected: AppModel.desktopProxy === value
        width: (bar.width - 9) / 2
        implicitHeight: Math.max(34, label.implicitHeight + 12)
        hoverEnabled: true
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: selected
        Tip {
            visible: seg.hovered
            delay: 500
            text: seg.tip
        }
        onClicked: if (!selected) AppModel.setDesktopProxy(value)
        background: Rectangle {
            radius: 10
            color: seg.selected ? Theme.surfaceContainerHighest : seg.hovered ? Theme.hover : "transparent"
        }
        // Icon and label stand centred together; the label wraps in what is left.
        contentItem: Item {
            implicitHeight: label.implicitHeight
            Row {
                anchors.centerIn: parent
                spacing: 6
                Icon {
                    visible: bar.icons
                    name: seg.glyph
                    size: 16
                    anchors.verticalCenter: parent.verticalCenter
                    color: label.color
                }
                Text {
                    id: label
                    width: Math.min(implicitWidth, seg.width - 16 - (bar.icons ? 22 : 0))
                    anchors.verticalCenter: parent.verticalCenter
                    horizontalAlignment: Text.AlignHCenter
                    text: seg.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: seg.selected ? Theme.onSurface : Theme.onSurfaceVariant
                    font.family: Theme.bodyFamily
                    font.pixelSize: Theme.sp(13)
                    font.weight: seg.selected ? Font.Bold : Font.Medium
                }
            }
        }
    }

    Segment {
        id: left
        x: 3; y: 3
        value: false
        text: "Весь компьютер"
        glyph: "computer"
        tip: "Через VPN идут все программы"
    }
    Segment {
        id: right
        x: 3 + left.width + 3; y: 3
        value: true
        text: "Системный прокси"
        glyph: "call_split"
        tip: "Через VPN идут браузеры и программы, которые берут прокси из настроек системы"
    }
}
