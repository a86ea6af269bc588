import QtQuick
import QtQuick.Layouts
import Kolv

// The second factor: six digits from the authenticator or a recovery code.
ColumnLayout {
    id: form
    required property var model
    required property LoginState state
    spacing: 0

    FormTitle {
        Layout.fillWidth: true
        title: "Код аутентификатора"
        intro: "В аккаунте включена двухэтапная проверка. Введите шесть цифр из приложения или резервный код."
    }
    CodeField {
        key: "second-factor"
        digitsOnly: false
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: form.state.secondText
        onTextChanged: form.state.secondText = text
        onSubmit: code => form.model.submitSecondFactor(code)
    }
    KitButton {
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: form.model.loginBusy ? "Проверяем…" : "Подтвердить"
        enabled: !form.model.loginBusy
        onClicked: form.model.submitSecondFactor(form.state.secondText)
    }
}
