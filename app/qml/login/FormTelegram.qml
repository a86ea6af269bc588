import QtQuick
import QtQuick.Layouts
import Kolv

// The code to pick in the bot, while the model asks whether it was picked.
ColumnLayout {
    id: form
    required property var model
    spacing: 0

    FormTitle {
        Layout.fillWidth: true
        title: "Выберите этот код в боте"
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 16
        implicitHeight: code.implicitHeight + 36
        radius: 18
        color: Tones.soft
        antialiasing: true
        HeadText {
            id: code
            anchors.centerIn: parent
            text: form.model.loginCode || ""
            size: 44
            weight: Font.Black
            font.letterSpacing: 8
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    MutedText {
        Layout.fillWidth: true
        Layout.topMargin: 16
        size: 15
        text: "Бот в Telegram покажет несколько кодов. Нажмите тот, что здесь, и вернитесь в приложение."
    }
    KitButton {
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: "Открыть Telegram"
        onClicked: form.model.openLoginBot()
    }
    Waiting {
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: "Ждём подтверждения"
    }
}
