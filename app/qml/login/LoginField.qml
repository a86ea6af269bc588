import QtQuick
import QtQuick.Controls
import Kolv

// A text field of the sign-in forms: the kit's field, focus on show,
// autocorrection off.
KitField {
    id: field
    // The identity of this field, so tests and screen readers tell them apart.
    property string key

    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
    objectName: key
    Component.onCompleted: forceActiveFocus()
}
