import QtQuick
import QtQuick.Controls
import Kolv

// A one-line field of the account pages: rounded and outlined like the
// sign-in fields, autocorrection off; focus only when asked.
TextField {
    id: field
    property bool focusAtStart: false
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
    font.pixelSize: Theme.sp(16)
    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
    Accessible.name: placeholderText
    Component.onCompleted: if (focusAtStart) forceActiveFocus()
    background: Rectangle {
        implicitHeight: field.implicitHeight
        radius: Theme.fieldRadius
        color: Theme.surfaceContainer
        border.width: field.activeFocus ? 1.5 : 1
        border.color: field.activeFocus ? Theme.focusBorder : Theme.outlineVariant
        antialiasing: true
    }
}
