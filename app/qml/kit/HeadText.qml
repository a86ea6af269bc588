import QtQuick
import Kolv

// A heading: Inter Display, semi-bold, line height 1.2, tightened spacing.
Text {
    property real size: 17
    property int weight: Theme.headWeight
    color: Theme.onSurface
    font.family: Theme.headFamily
    font.pixelSize: Theme.sp(size)
    font.weight: weight
    font.letterSpacing: Theme.sp(Theme.headSpacing(size))
    lineHeight: Theme.headLineHeight
    lineHeightMode: Text.ProportionalHeight
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
}
