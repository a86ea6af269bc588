import QtQuick
import Kolv

// The two-step consent shown while none is stored: how the tunnel treats
// traffic, then which data goes to the service. Only "Принимаю" stores
// anything, through the model. The window's first screen: plain items,
// drawn before Qt Quick Controls have loaded.
Rectangle {
    id: consent
    objectName: "consentScreen"
    color: Theme.scaffold
    property int topInset: 0
    // 1: how the tunnel works; 2: which data goes to the service.
    property int step: 1

    // Back on step 1 the lower button closes the app: the focus goes to the
    // button that opened step 2, so a second Enter does not quit.
    onStepChanged: {
        scroll.contentY = 0
        if (step === 1 && lower.activeFocus)
            upper.forceActiveFocus(Qt.TabFocusReason)
    }
    // The primary button has the focus from the start, so Enter goes on.
    Component.onCompleted: upper.forceActiveFocus(Qt.OtherFocusReason)

    // A back request on step 2 shows step 1; on step 1 it is left alone.
    focus: true
    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Escape || event.key === Qt.Key_Back) && step === 2) {
            step = 1
            event.accepted = true
        }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.BackButton
        onClicked: if (consent.step === 2) consent.step = 1
    }

    Flickable {
        id: scroll
        objectName: "consentScroll"
        anchors.top: parent.top
        anchors.topMargin: consent.topInset
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: bar.top
        contentWidth: width
        contentHeight: body.height + 56
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: body
            y: 28
            width: Math.min(520, scroll.width) - 48
            x: (scroll.width - width) / 2

            Wordmark { size: 22 }
            Item { width: 1; height: 20 }
            HeadText {
                width: parent.width
                size: 21
                text: consent.step === 1 ? "KOLV использует VPN-подключение"
                                         : "Какие данные передаёт приложение"
            }
            Item { width: 1; height: 8 }
            MutedText {
                width: parent.width
                size: 15
                text: consent.step === 1
                    ? "Шаг 1 из 2. Прежде чем начать, расскажем, как приложение работает с вашим трафиком."
                    : "Шаг 2 из 2. Чтобы VPN работал, приложение передаёт на серверы KOLV вот что:"
            }
            Item { width: 1; height: 16 }
            Facts {
                width: parent.width
                model: consent.step === 1 ? ConsentFacts.vpnFacts : ConsentFacts.dataFacts
            }
            Item { width: 1; height: consent.step === 2 ? 14 : 0 }
            MutedText {
                width: parent.width
                visible: consent.step === 2
                size: 14
                text: "Эти данные не продаются и не используются для рекламы. Аккаунт со всеми данными можно удалить в профиле."
            }
            Item { width: 1; height: 8 }
            BareButton {
                kind: "text"
                leftPadding: 0
                text: "Политика конфиденциальности"
                onClicked: AppModel.launch(AppModel.privacyUrl)
            }
        }
    }

    BareScrollBar { flickable: scroll }

    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: buttons.height + 32
        color: Theme.scaffold
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: Theme.outline
        }
        Column {
            id: buttons
            y: 16
            width: Math.min(520, bar.width) - 48
            x: (bar.width - width) / 2
            spacing: 4
            // The consent could not be stored: "Принимаю" can be pressed again.
            Problem {
                objectName: "consentError"
                width: parent.width
                visible: AppModel.consentError !== null
                text: AppModel.consentError || ""
                bottomPadding: 8
            }
            BareButton {
                id: upper
                width: parent.width
                kind: "filled"
                text: consent.step === 1 ? "Согласен, дальше" : "Принимаю"
                onClicked: {
                    if (consent.step === 1)
                        consent.step = 2
                    else
                        AppModel.acceptConsent()
                }
            }
            BareButton {
                id: lower
                width: parent.width
                kind: "text"
                text: consent.step === 1 ? "Закрыть приложение" : "Назад"
                ink: Theme.mutedColor
                onClicked: {
                    if (consent.step === 1)
                        AppModel.quitApp()
                    else
                        consent.step = 1
                }
            }
        }
    }
}
