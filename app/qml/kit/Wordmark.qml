import QtQuick
import Kolv

// The logo line: the cat and the product name.
Row {
    id: word
    property real size: 22
    property color color: Theme.onSurface
    spacing: 0.45 * size
    Accessible.role: Accessible.Graphic
    Accessible.name: "KOLV"
    CatMark {
        height: 1.15 * word.size
        color: word.color
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        text: "KOLV"
        textFormat: Text.PlainText
        color: word.color
        font.family: Theme.brandFamily
        font.weight: Font.Black
        font.pixelSize: word.size
        lineHeight: font.pixelSize
        lineHeightMode: Text.FixedHeight
        anchors.verticalCenter: parent.verticalCenter
    }
}
