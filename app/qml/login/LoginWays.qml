import QtQuick
import QtQuick.Layouts
import Kolv

// The list of sign-in ways.
ColumnLayout {
    id: ways
    required property var model
    required property LoginState state
    required property bool modal
    spacing: 0

    readonly property bool busy: ways.model.loginBusy
    function has(v) { return v !== null && v !== undefined }

    HeadText {
        Layout.fillWidth: true
        size: 30
        text: ways.modal ? "Вход в аккаунт" : "Быстрый VPN\nбез настроек"
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    MutedText {
        objectName: "note"
        visible: !ways.modal && ways.has(ways.model.note)
        Layout.fillWidth: true
        Layout.topMargin: 12
        size: 15
        font.weight: Font.DemiBold
        text: ways.model.note || ""
    }
    MutedText {
        visible: ways.modal || !ways.has(ways.model.starterOffer)
        Layout.fillWidth: true
        Layout.topMargin: 12
        size: 15
        text: ways.modal
            ? "Войдите в аккаунт, которому принадлежит подписка, чтобы продлевать её прямо здесь."
            : "Войдите, чтобы подключиться."
    }
    Flow {
        visible: !ways.modal && ways.has(ways.model.starterOffer)
        Layout.fillWidth: true
        Layout.topMargin: 12
        spacing: 8
        Pill { text: ways.model.starterOffer || "" }
        MutedText {
            size: 14
            text: "для новых аккаунтов"
            wrapMode: Text.NoWrap
            height: parent.children[0].height
            verticalAlignment: Text.AlignVCenter
        }
    }
    WayButton {
        visible: ways.model.mailLogin
        Layout.fillWidth: true
        Layout.topMargin: 24
        iconName: "mail"
        text: "Продолжить с почтой"
        enabled: !ways.busy
        onClicked: ways.state.open("email")
    }
    WayButton {
        visible: ways.model.googleLogin
        kind: "outlined"
        Layout.fillWidth: true
        Layout.topMargin: 12
        mark: Component { GoogleMark {} }
        text: "Войти через Google"
        enabled: !ways.busy
        onClicked: ways.model.startGoogle()
    }
    WayButton {
        kind: "outlined"
        Layout.fillWidth: true
        Layout.topMargin: 12
        iconName: "send"
        iconColor: "#FF2AABEE"
        text: "Войти через Telegram"
        enabled: !ways.busy
        onClicked: ways.model.telegram()
    }
    WayButton {
        visible: !ways.modal
        kind: "text"
        Layout.fillWidth: true
        Layout.topMargin: 12
        textColor: Theme.onSurfaceVariant
        text: "У меня есть ссылка подписки"
        enabled: !ways.busy
        onClicked: ways.state.open("link")
    }
}
