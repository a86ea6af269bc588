import QtQuick
import Kolv

// Secondary text: onSurfaceVariant, line height 1.35, inherited family.
Text {
    property real size: Theme.mutedSize
    color: Theme.mutedColor
    font.family: Theme.bodyFamily
    font.pixelSize: Theme.sp(size)
    lineHeight: font.pixelSize * Theme.mutedLineHeight
    lineHeightMode: Text.FixedHeight
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
}
