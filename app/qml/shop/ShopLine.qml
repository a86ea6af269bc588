import QtQuick
import QtQuick.Layouts
import Kolv

// A summary row: the label on the left, the value on the right.
RowLayout {
    id: line
    property string label
    property string value
    property color valueColor: Theme.mutedColor
    property bool muted: false
    property bool big: false
    width: parent ? parent.width : implicitWidth
    spacing: 12
    Text {
        Layout.fillWidth: true
        text: line.label
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: line.muted ? Theme.mutedColor : Theme.onSurface
        font.family: line.big ? Theme.headFamily : Theme.bodyFamily
        font.pixelSize: Theme.sp(line.big ? 18 : 15)
        font.weight: line.big ? Theme.headWeight : Font.Normal
    }
    Text {
        text: line.value
        textFormat: Text.PlainText
        color: line.big ? Theme.onSurface : line.valueColor
        font.family: line.big ? Theme.headFamily : Theme.bodyFamily
        font.pixelSize: Theme.sp(line.big ? 20 : 15)
        font.weight: line.big ? Theme.headWeight : Font.Medium
        Accessible.name: line.label + " " + text
    }
}
