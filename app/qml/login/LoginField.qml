import QtQuick
import QtQuick.Controls
import Kolv

// A text field of the sign-in forms: rounded, outlined, focus on show,
// autocorrection off.
TextField {
    id: field
    // The identity of this field, so tests and screen readers tell them apart.
    property string key
    property real size: 16

    implicitHeight: 52
    leftPadding: 16
    rightPadding: 16
    topPadding: 0
    bottomPadding: 0
    verticalAlignment: TextInput.AlignVCenter
    color: Theme.onSurface
    placeholderTextColor: Theme.onSurfaceVariant
    selectionColor: Qt.alpha(Theme.accent, 0.45)
    selectedTextColor: Theme.onSurface
    font.family: Theme.bodyFamily
    font.pixelSize: Theme.sp(size)
    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
    objectName: key
    Accessible.name: placeholderText
    Component.onCompleted: forceActiveFocus()

    background: Rectangle {
        implicitHeight: field.implicitHeight
        radius: Theme.fieldRadius
        color: Theme.surfaceContainer
        border.width: field.activeFocus ? 1.5 : 1
        border.color: field.activeFocus ? Theme.focusBorder : Theme.outlineVariant
        antialiasing: true
    }
}
