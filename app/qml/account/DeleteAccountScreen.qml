import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// The account's deletion: what goes, the typed word (and the code with
// two-factor on), then the model's deletion; its success takes the person
// to the sign-in screen.
Item {
    id: page
    property int topInset: 0
    readonly property var subs: AppModel.subs
    readonly property bool typed: AppModel.deletionTyped(word.text, code.text)
    readonly property bool playActive: {
        for (let i = 0; i < subs.length; ++i)
            if (subs[i].play === "active") return true
        return false
    }
    Component.onCompleted: {
        AppModel.clearDeleteError()
        Qt.callLater(() => page.topInset = Pages.insetOf(page))
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.topMargin: page.topInset
        contentHeight: column.implicitHeight + 28
        clip: true
        ScrollBar.vertical: KitScrollBar {}
        Column {
            id: column
            x: 16
            width: flick.width - 32
            PageTitle {
                title: "Удаление аккаунта"
                back: true
                onBackClicked: { const s = Pages.stackOf(page); if (s) s.pop() }
            }
            MutedText {
                width: parent.width
                size: 15
                bottomPadding: 22
                text: "Аккаунт удаляется сразу и навсегда. Восстановить его не получится."
            }
            Caption { text: "Что будет удалено"; width: parent.width }
            AppCard {
                width: parent.width
                Column {
                    width: parent.width
                    spacing: 10
                    Repeater {
                        model: {
                            const lines = []
                            const n = page.subs.length
                            lines.push(n === 0 ? "Аккаунт и вход в него."
                                       : (n === 1 ? "Подписка" : "Все подписки (" + n + ")")
                                         + " и оставшиеся дни: VPN перестанет работать на всех устройствах.")
                            if (AppModel.balance > 0)
                                lines.push("Баланс " + ShopData.rub(AppModel.balance) + ": он не возвращается.")
                            lines.push("Устройства, настройки, способы входа и история входов.")
                            if (page.playActive)
                                lines.push("Продление через Google Play будет отменено. Уже оплаченный срок Google не возвращает.")
                            return lines
                        }
                        delegate: Row {
                            id: loss
                            required property string modelData
                            width: column.width - 32
                            spacing: 12
                            Icon { name: "remove_circle_outline"; size: 20; color: Theme.error }
                            Text {
                                width: column.width - 64
                                text: loss.modelData
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.onSurface
                                font.family: Theme.bodyFamily
                                font.pixelSize: Theme.sp(15)
                            }
                        }
                    }
                }
            }
            MutedText {
                width: parent.width
                size: 14
                topPadding: 12
                bottomPadding: 22
                leftPadding: 4
                rightPadding: 4
                text: "Записи о платежах остаются без имени, почты и Telegram: они нужны для бухгалтерского учёта. "
                      + (AppModel.hasTelegram ? "Переписка с ботом в Telegram удаляется отдельно, по просьбе в поддержку." : "")
            }
            Caption { text: "Подтверждение"; width: parent.width }
            Column {
                width: parent.width
                spacing: 12
                AccountField {
                    id: word
                    width: parent.width
                    placeholderText: "Введите УДАЛИТЬ или DELETE"
                    inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
                }
                AccountField {
                    id: code
                    visible: AppModel.hasTotp
                    width: parent.width
                    placeholderText: "Код из приложения-аутентификатора"
                    inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
                }
                Problem {
                    visible: AppModel.deleteError !== null
                    width: parent.width
                    text: AppModel.deleteError || ""
                }
                KitButton {
                    id: button
                    width: parent.width
                    enabled: page.typed && !AppModel.deleting
                    text: AppModel.deleting ? "Удаляем…" : "Удалить аккаунт навсегда"
                    background: Rectangle {
                        implicitHeight: button.implicitHeight
                        radius: button.radius
                        color: Theme.error
                        opacity: button.enabled ? 1 : 0.45
                        antialiasing: true
                    }
                    contentItem: Text {
                        text: button.text
                        font: button.font
                        color: Theme.onError
                        opacity: button.enabled ? 1 : 0.7
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                    }
                    onClicked: AppModel.deleteAccount(word.text.trim().toUpperCase(), AppModel.hasTotp ? code.text : "")
                }
                KitButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    kind: "text"
                    text: "Написать в поддержку"
                    onClicked: AppModel.launch(AppModel.supportUrl)
                }
            }
        }
    }
}
