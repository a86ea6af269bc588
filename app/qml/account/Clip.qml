import QtQuick

// Puts a text on the clipboard.
TextEdit {
    visible: false
    textFormat: TextEdit.PlainText
    function put(value) {
        text = value
        selectAll()
        copy()
        text = ""
    }
}
