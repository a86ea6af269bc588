import QtQuick
import Kolv

// A section caption in upper case.
Item {
    id: caption
    property string text
    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    Accessible.role: Accessible.Heading
    Accessible.name: text
    Text {
        id: label
        width: parent.width
        text: Ui.upper(caption.text)
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.onSurfaceVariant
        font.family: Theme.bodyFamily
        font.pixelSize: Theme.sp(12)
        font.weight: Font.Bold
        font.letterSpacing: 0.8
        leftPadding: 4
        rightPadding: 4
        bottomPadding: 8
    }
}
