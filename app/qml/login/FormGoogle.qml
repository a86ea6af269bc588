import QtQuick
import QtQuick.Layouts
import Kolv

// Waiting for the browser to come back with the sign-in link.
ColumnLayout {
    id: form
    required property var model
    spacing: 0

    FormTitle {
        Layout.fillWidth: true
        title: "Вход через Google"
        intro: "Выберите аккаунт Google в открывшемся браузере. После этого страница вернёт вас в приложение."
    }
    Waiting {
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: form.model.loginBusy ? "Входим…" : "Ждём вас из браузера"
    }
    KitButton {
        kind: "outlined"
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: "Открыть браузер ещё раз"
        enabled: !form.model.loginBusy
        onClicked: form.model.startGoogle()
    }
}
