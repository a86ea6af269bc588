import QtQuick
import QtQuick.Layouts
import Kolv

// E-mail entry with the typo hint.
ColumnLayout {
    id: form
    required property var model
    required property LoginState state
    spacing: 0

    FormTitle {
        Layout.fillWidth: true
        title: "Вход по почте"
        intro: "Пришлём код для входа. Пароль не нужен; если аккаунта ещё нет, он появится сам."
    }
    LoginField {
        id: field
        key: "email"
        Layout.fillWidth: true
        Layout.topMargin: 16
        placeholderText: "ivan@example.ru"
        text: form.state.emailText
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        onTextEdited: {
            form.state.emailText = text
            form.state.typo = null
        }
        onAccepted: form.state.sendMail(false)
    }
    KitButton {
        visible: form.state.typo === null
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: form.model.loginBusy ? "Отправляем…" : "Получить код"
        enabled: !form.model.loginBusy
        onClicked: form.state.sendMail(false)
    }
    Text {
        visible: form.state.typo !== null
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: "Похоже, в адресе опечатка. Вы имели в виду " + form.state.typo + "?"
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.onSurface
        font.family: Theme.bodyFamily
        font.pixelSize: Theme.sp(15)
        font.weight: Font.DemiBold
        lineHeight: font.pixelSize * 1.35
        lineHeightMode: Text.FixedHeight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    KitButton {
        visible: form.state.typo !== null
        Layout.fillWidth: true
        Layout.topMargin: 12
        text: "Исправить на " + MailTypo.mailDomain(form.state.typo || "")
        enabled: !form.model.loginBusy
        onClicked: {
            form.state.emailText = form.state.typo
            field.text = form.state.typo
            form.state.sendMail(false)
        }
    }
    WayButton {
        visible: form.state.typo !== null
        kind: "text"
        Layout.fillWidth: true
        Layout.topMargin: 4
        text: "Оставить " + MailTypo.mailDomain(form.state.emailText.trim().toLowerCase())
        enabled: !form.model.loginBusy
        textColor: Theme.onSurfaceVariant
        onClicked: form.state.sendMail(true)
    }
}
