import QtQuick
import Kolv

// The channel discount: the offer to join the Telegram channel, or the
// thanks once it was granted; no room when there is nothing to show.
Item {
    id: card
    readonly property var map: AppModel.channel === null ? ({}) : AppModel.channel
    readonly property var percent: map.percent === undefined || map.percent === null ? 25 : map.percent
    readonly property string state_: AppModel.channelGot ? "got" : AppModel.channelOffer ? "offer" : ""
    property int ask: 0
    width: parent ? parent.width : implicitWidth
    implicitHeight: state_ === "" ? 0 : shown.implicitHeight
    height: implicitHeight
    visible: state_ !== ""
    clip: true
    Behavior on implicitHeight { NumberAnimation { duration: Theme.animations ? 250 : 0; easing.type: Easing.OutCubic } }

    function note() {
        const p = map.promo
        return p && typeof p.note === "string" ? p.note : ""
    }

    OfferCard {
        id: shown
        width: card.width
        opacity: card.state_ === "" ? 0 : 1
        Behavior on opacity { NumberAnimation { duration: Theme.animations ? 250 : 0 } }
        done: card.state_ === "got"
        icon: done ? "check" : "campaign"
        title: done ? "Скидка " + card.percent + "% применена" : "Скидка за подписку на канал"
        pill: done ? "" : "−" + card.percent + "%"
        text: done ? ("Спасибо за подписку на канал! " + card.note()).trim()
            : "Вступите в наш Telegram-канал " + (typeof card.map.channel === "string" ? card.map.channel : "@kolv_vpn")
              + ": там новости, гайды и предупреждения о сбоях. Скидка на первую подписку применится сама и будет действовать "
              + ShopData.days(card.map.days === undefined || card.map.days === null ? 14 : card.map.days) + "."
        soft: done
        label: done ? "Понятно" : AppModel.channelBusy ? "Секунду…" : "Вступить в канал"
        buttonAction: done ? function () { AppModel.channelSeen() }
            : AppModel.channelBusy ? null : function () { card.ask = AppModel.joinChannel() }
    }
    Connections {
        target: AppModel
        function onChannelJoined(asked, message) {
            if (asked === card.ask && message !== null && card.visible) snack.show(message)
        }
    }
    ShopSnack { id: snack }
}
