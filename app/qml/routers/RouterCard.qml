import QtQuick
import Kolv

// One router: its subscription and state, its contact and traffic, and the
// way to set it up in the web cabinet while it needs that.
AppCard {
    id: card
    property var router: ({})
    signal cabinet()
    readonly property bool active: router.status === "active"
    readonly property bool online: active && router.online === true
    readonly property bool setUp: router.fetched === true || router.setup_ok === true
    function whole(v) { return typeof v === "number" && isFinite(v) ? Math.trunc(v) : 0 }
    function day(seconds) { return Home.dayOf(new Date(seconds * 1000)) }
    readonly property string contact: !active ? "Выключен: подписка закончилась"
        : online ? "На связи"
        : whole(router.seen) >= 1 ? "Последний раз на связи " + day(whole(router.seen))
        : setUp ? "Пока не подключался" : "Ещё не настроен"
    readonly property real gigabytes: whole(router.traffic) / 1073741824
    readonly property string traffic: !active || gigabytes < 0.1 ? ""
        : "За 30 дней: " + (gigabytes < 10 ? gigabytes.toFixed(1) : Math.floor(gigabytes).toString()) + " ГБ"
    readonly property string paid: active && typeof router.expires === "number"
        ? "Оплачен до " + day(whole(router.expires)) : ""
    width: parent ? parent.width : 320

    Column {
        width: parent.width
        spacing: 10
        Item {
            width: parent.width
            height: Math.max(head.implicitHeight, pill.implicitHeight)
            Column {
                id: head
                width: parent.width - pill.width - 12
                Text {
                    text: "Роутер"
                    textFormat: Text.PlainText
                    color: Theme.onSurface
                    font.family: Theme.bodyFamily
                    font.pixelSize: Theme.sp(17)
                    font.weight: Font.Bold
                }
                MutedText {
                    width: parent.width
                    size: 14
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    text: "Подписка «" + (card.router.name === undefined || card.router.name === null ? "" : card.router.name) + "»"
                }
            }
            Pill {
                id: pill
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: card.online ? "В сети" : card.active ? "Не в сети" : "Выключен"
                color: card.online ? Theme.tertiary : Theme.surfaceContainerHighest
                textColor: card.online ? Theme.onTertiary : Theme.mutedColor
            }
        }
        Column {
            width: parent.width
            MutedText { width: parent.width; size: 14; text: card.contact }
            MutedText { width: parent.width; size: 14; text: card.traffic; visible: text !== "" }
            MutedText { width: parent.width; size: 14; text: card.paid; visible: text !== "" }
        }
        KitButton {
            visible: card.active && (!card.setUp || card.router.update_files === true)
            width: parent.width
            implicitHeight: 48
            text: card.setUp ? "Обновить настройку" : "Настроить роутер"
            onClicked: card.cabinet()
        }
        MutedText {
            visible: card.active && (!card.setUp || card.router.update_files === true)
            width: parent.width
            size: 12.5
            horizontalAlignment: Text.AlignHCenter
            text: "Откроется личный кабинет: настройка занимает пару минут."
        }
    }
}
