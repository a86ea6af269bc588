import QtQuick
import Kolv

// A heading: Inter Display, semi-bold, line height 1.2 (lineFactor) times the
// size, tightened spacing.
Text {
    property real size: 17
    property int weight: Theme.headWeight
    color: Theme.onSurface
    font.family: Theme.headFamily
    font.pixelSize: Theme.sp(size)
    font.weight: weight
    font.letterSpacing: Theme.sp(Theme.headSpacing(size))
    // The display face's narrow figures and the tightened spacing all but
    // close a blank after a digit ("1 месяц"): blanks get back a tenth.
    font.wordSpacing: Theme.sp(size * 0.1)
    property real lineFactor: Theme.headLineHeight
    lineHeight: font.pixelSize * lineFactor
    lineHeightMode: Text.FixedHeight
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
}
