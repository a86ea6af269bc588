import QtQuick
import QtQuick.Controls
import Kolv

// Asks for a code: "Дальше" (or Enter) hands the trimmed code on when it is
// not empty; "Отмена" and every other way out send nothing.
AccountDialog {
    id: dialog
    property var then: null
    function ask(heading, text, then) {
        dialog.heading = heading
        dialog.text = text
        dialog.then = then
        field.text = ""
        open()
    }
    function next() {
        const code = field.text.trim()
        if (code === "") return
        const done = then
        then = null
        close()
        if (done) done(code)
    }
    onOpened: field.forceActiveFocus()
    AccountField {
        id: field
        width: parent.width
        placeholderText: "Код"
        inputMethodHints: Qt.ImhPreferLatin | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
        onAccepted: dialog.next()
    }
    buttons: [
        KitButton { kind: "text"; text: "Отмена"; onClicked: dialog.close() },
        KitButton { kind: "text"; text: "Дальше"; onClicked: dialog.next() }
    ]
}
