import QtQuick
import Kolv

// A small rounded label, as wide as its text.
Rectangle {
    id: pill
    property string text
    property color textColor: Theme.accentText
    color: Theme.accent
    radius: 99
    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 8
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Text {
        id: label
        anchors.centerIn: parent
        text: pill.text
        textFormat: Text.PlainText
        color: pill.textColor
        font.family: Theme.bodyFamily
        font.pixelSize: Theme.sp(12.5)
        font.weight: Font.Bold
        lineHeight: font.pixelSize * 1.2
        lineHeightMode: Text.FixedHeight
    }
}
