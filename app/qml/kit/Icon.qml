import QtQuick
import Kolv

// One glyph of the standard icon set, by its ligature name.
Text {
    property string name
    property real size: 24
    text: name
    color: Theme.onSurface
    font.family: Theme.iconFamily
    font.pixelSize: size
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
    Accessible.ignored: true
}
