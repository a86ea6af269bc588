import QtQuick
import Kolv

// Renewal without an account session: sign in to the account, or renew in
// the bot. The panel closes with "login" or "bot".
Column {
    id: content
    property var panel: null
    width: parent ? parent.width : 420
    spacing: 12
    padding: 20
    HeadText {
        width: content.width - 40
        text: "Продление — в аккаунте"
        size: 20
        wrapMode: Text.Wrap
    }
    MutedText {
        width: content.width - 40
        size: 15
        text: "Вы вошли по ссылке подписки. Чтобы продлевать её прямо здесь, войдите в аккаунт, которому она принадлежит: по почте, через Google или Telegram."
    }
    KitButton {
        width: content.width - 40
        text: "Войти в аккаунт"
        onClicked: if (content.panel) content.panel.done("login")
    }
    KitButton {
        width: content.width - 40
        kind: "outlined"
        text: "Продлить в боте"
        onClicked: if (content.panel) content.panel.done("bot")
    }
}
