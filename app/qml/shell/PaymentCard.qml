import QtQuick
import QtQuick.Controls
import Kolv

// Above the connect button: an open payment order, or how the last
// purchase ended; nothing otherwise.
AppCard {
    id: card
    property var shell: null
    readonly property var order: AppModel.order === undefined ? null : AppModel.order
    readonly property var result: AppModel.shopResult
    readonly property string kind: order !== null ? "order"
        : result === "done" || result === "balance" || result === "failed" ? result : ""
    visible: kind !== ""
    height: visible ? implicitHeight : 0
    name: title.text
    action: kind === "order" || kind === "balance"
        ? function () { if (card.shell) card.shell.openShop(kind === "order" && order.uuid ? order.uuid : (AppModel.sub ? AppModel.sub.uuid : null)) }
        : null

    Row {
        spacing: 12
        width: card.width - 2 * card.padding
        Item {
            width: 26; height: 26
            anchors.verticalCenter: parent.verticalCenter
            Hourglass { visible: card.kind === "order"; size: 26 }
            Icon {
                visible: card.kind !== "order"
                size: 26
                name: card.kind === "done" ? "check_circle" : card.kind === "balance" ? "account_balance_wallet" : "error"
                color: card.kind === "done" ? Theme.tertiary : card.kind === "balance" ? Tones.warn : Theme.error
            }
        }
        Column {
            width: parent.width - 26 - 12 - 36 - 12
            anchors.verticalCenter: parent.verticalCenter
            HeadText {
                id: title
                width: parent.width
                size: 15
                text: card.kind === "order" ? "Ждём оплату " + ShopData.rub(card.order.amount)
                    : card.kind === "done" ? "Оплата прошла"
                    : card.kind === "balance" ? "Деньги пришли на баланс" : "Оплата не прошла"
            }
            MutedText {
                width: parent.width
                size: 13.5
                text: card.kind === "order" ? "Подписка включится сама, как только придут деньги."
                    : card.kind === "done" ? "Подписка активна. Можно подключаться."
                    : card.kind === "balance" ? "Оформить подписку не получилось. Выберите тариф ещё раз: оплата спишется с баланса."
                    : "Платёж отменён или время вышло. Если деньги всё же списались, они придут на баланс."
            }
        }
        Item {
            width: 36; height: 36
            anchors.verticalCenter: parent.verticalCenter
            Icon { anchors.centerIn: parent; visible: card.kind === "order"; name: "chevron_right"; color: Theme.onSurfaceVariant }
            IconButton {
                anchors.fill: parent
                visible: card.kind !== "order"
                Accessible.name: "Скрыть"
                tip: "Скрыть"
                glyph: "close"
                iconSize: 18
                color: Theme.onSurfaceVariant
                // A shop page left open on another stack loads its offer
                // again when it shows.
                onClicked: AppModel.closeShop()
            }
        }
    }
}
