import QtQuick
import QtQuick.Controls
import Kolv

// The kit's text field: rounded, filled, outlined; its hint stays while the
// field is empty, focused or not, and follows the text's alignment. It grows
// with the person's text size.
TextField {
    id: field
    property real size: 16

    implicitHeight: Math.max(52, Math.ceil(font.pixelSize * 1.35) + 24)
    leftPadding: 16
    rightPadding: 16
    topPadding: 0
    bottomPadding: 0
    verticalAlignment: TextInput.AlignVCenter
    color: Theme.onSurface
    // The style's own hint hides while a centred field has the focus.
    placeholderTextColor: "transparent"
    selectionColor: Qt.alpha(Theme.accent, 0.45)
    selectedTextColor: Theme.onSurface
    font.family: Theme.bodyFamily
    font.pixelSize: Theme.sp(size)
    Accessible.name: placeholderText

    Text {
        x: field.leftPadding
        width: field.width - field.leftPadding - field.rightPadding
        anchors.verticalCenter: parent.verticalCenter
        visible: field.length === 0 && field.preeditText === ""
        text: field.placeholderText
        textFormat: Text.PlainText
        font: field.font
        color: Theme.onSurfaceVariant
        horizontalAlignment: field.horizontalAlignment
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitHeight: field.implicitHeight
        radius: Theme.fieldRadius
        color: Theme.surfaceContainer
        border.width: field.activeFocus ? 1.5 : 1
        border.color: field.activeFocus ? Theme.focusBorder : Theme.outlineVariant
        antialiasing: true
    }
}
