import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv

// Sign-in by the subscription link, with a paste button.
ColumnLayout {
    id: form
    required property var model
    required property LoginState state
    spacing: 0

    FormTitle {
        Layout.fillWidth: true
        title: "Ссылка подписки"
        intro: "Скопируйте её в боте или в личном кабинете, в разделе «Подписки», и вставьте сюда."
    }
    LoginField {
        id: field
        key: "link"
        Layout.fillWidth: true
        Layout.topMargin: 16
        placeholderText: "https://…"
        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
        rightPadding: 52
        text: form.state.linkText
        onTextChanged: form.state.linkText = text
        onAccepted: form.state.useLink()

        IconButton {
            id: paste
            objectName: "paste"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            tip: "Вставить"
            Accessible.name: "Вставить"
            glyph: "content_paste"
            iconSize: 20
            color: Theme.onSurfaceVariant
            onClicked: {
                clipboard.text = ""
                clipboard.paste()
                field.text = clipboard.text.trim()
            }
        }
        // Reads the clipboard's plain text.
        TextEdit {
            id: clipboard
            visible: false
            textFormat: TextEdit.PlainText
        }
    }
    Problem {
        visible: form.state.linkError !== null
        Layout.fillWidth: true
        Layout.topMargin: 10
        text: form.state.linkError || ""
    }
    KitButton {
        Layout.fillWidth: true
        Layout.topMargin: 14
        text: form.state.linkChecking ? "Проверяем…" : "Войти"
        enabled: !form.state.linkChecking
        onClicked: form.state.useLink()
    }
}
