import QtQuick
import Kolv

// The rounded square that holds a flag, a short text (an emoji) or an icon.
Rectangle {
    id: tile
    property string text
    property string icon: "public"
    property string flag
    property real size: 40
    color: Theme.surface
    width: size
    height: size
    radius: 0.3 * size
    antialiasing: true
    Accessible.role: Accessible.Graphic
    Accessible.name: flag !== "" ? flag.toUpperCase() : (text !== "" ? text : icon)

    Component {
        id: textFace
        Text {
            text: tile.text
            textFormat: Text.PlainText
            font.pixelSize: 0.5 * tile.size
            lineHeight: font.pixelSize * 1.1
            lineHeightMode: Text.FixedHeight
            color: Theme.onSurface
        }
    }
    Flag {
        anchors.centerIn: parent
        visible: tile.flag !== ""
        code: tile.flag
        size: 0.62 * tile.size
        fallback: tile.text !== "" ? textFace : null
    }
    Loader {
        anchors.centerIn: parent
        active: tile.flag === "" && tile.text !== ""
        sourceComponent: textFace
    }
    Icon {
        anchors.centerIn: parent
        visible: tile.flag === "" && tile.text === ""
        name: tile.icon
        size: 0.5 * tile.size
        color: Qt.colorEqual(tile.color, Theme.accent) ? Theme.accentText : Theme.onSurface
    }
}
