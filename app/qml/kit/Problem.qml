import QtQuick
import Kolv

// The error text of every screen: no icon, no background.
Text {
    property bool center: false
    color: Theme.error
    font.family: Theme.bodyFamily
    font.pixelSize: Theme.sp(14)
    font.weight: Font.Medium
    lineHeight: font.pixelSize * 1.35
    lineHeightMode: Text.FixedHeight
    horizontalAlignment: center ? Text.AlignHCenter : Text.AlignLeft
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
}
