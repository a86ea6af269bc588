import QtQuick
import Kolv

// The bonus for moving over from another application: promised, then granted
// until acknowledged; no room otherwise. The service's own texts win.
Item {
    id: card
    readonly property var map: AppModel.switchInfo === null ? ({}) : AppModel.switchInfo
    readonly property bool granted: map.status === "granted"
    readonly property bool days: map.kind === "days"
    readonly property bool shownNow: AppModel.switchCard
    width: parent ? parent.width : implicitWidth
    implicitHeight: shownNow ? shown.implicitHeight : 0
    height: implicitHeight
    visible: shownNow
    clip: true
    Behavior on implicitHeight { NumberAnimation { duration: Theme.animations ? 250 : 0; easing.type: Easing.OutCubic } }

    function own(key) { return typeof map[key] === "string" ? map[key] : null }

    OfferCard {
        id: shown
        width: card.width
        opacity: card.shownNow ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: Theme.animations ? 250 : 0 } }
        done: card.granted
        icon: card.granted ? "check" : "card_giftcard"
        title: card.own("title") !== null ? card.own("title")
            : card.granted ? "Бонус за переход начислен" : "Бонус за переход в приложение"
        text: card.own("text") !== null ? card.own("text")
            : card.granted ? "Спасибо, что перешли в KOLV!"
            : card.days ? "Спасибо, что перешли в KOLV с другого приложения! Добавим дни к подписке после суток с приложением."
            : "Спасибо, что перешли в KOLV с другого приложения! Скидка появится после суток с приложением."
        pill: card.own("pill") !== null ? card.own("pill") : ""
        soft: true
        label: card.granted ? "Понятно" : ""
        buttonAction: card.granted ? function () { AppModel.switchSeen() } : null
    }
}
