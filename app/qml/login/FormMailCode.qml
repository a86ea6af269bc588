import QtQuick
import QtQuick.Layouts
import Kolv

// The code from the letter, with the resend countdown.
ColumnLayout {
    id: form
    required property var model
    required property LoginState state
    spacing: 0

    readonly property int againIn: form.state.lastAgainIn
    Component.onCompleted: form.state.lastAgainIn = form.model.mailAgainIn()

    FormTitle {
        Layout.fillWidth: true
        title: "Код из письма"
        introFormat: Text.StyledText
        intro: "Отправили шесть цифр на <b><font color=\"" + Theme.onSurface + "\">"
            + form.escaped(form.model.loginEmail || "") + "</font></b>. Письмо приходит за "
            + "минуту; если его нет, проверьте адрес и загляните в «Спам»."
    }
    CodeField {
        key: "mail-code"
        digitsOnly: true
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: form.state.mailCodeText
        onTextChanged: form.state.mailCodeText = text
        onSubmit: code => form.model.submitEmailCode(code)
    }
    KitButton {
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: form.model.loginBusy ? "Проверяем…" : "Войти"
        enabled: !form.model.loginBusy
        onClicked: form.model.submitEmailCode(form.state.mailCodeText)
    }
    WayButton {
        kind: "text"
        Layout.fillWidth: true
        Layout.topMargin: 12
        textColor: Theme.onSurfaceVariant
        text: form.againIn >= 1 ? "Отправить ещё раз через " + form.againIn + " с"
                                : "Отправить ещё раз"
        enabled: form.againIn < 1 && !form.model.loginBusy
        onClicked: {
            form.state.mailCodeText = ""
            form.model.sendEmailCode(form.model.loginEmail)
        }
    }

    // The address comes from the person: shown as text, never as markup.
    function escaped(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
            .replace(/"/g, "&quot;")
    }
}
