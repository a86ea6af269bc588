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
    // What the order or the outcome is about: only a subscription reads as one.
    readonly property string what: order !== null ? order.what : AppModel.shopWhat
    readonly property bool sub: what === "sub"
    function capital(s) { return s.length ? s.charAt(0).toUpperCase() + s.slice(1) : s }
    readonly property string kind: order !== null ? "order"
        : result === "done" || result === "balance" || result === "failed" ? result : ""
    visible: kind !== ""
    height: visible ? implicitHeight : 0
    name: title.text
    action: kind === "order" || (kind === "balance" && sub)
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
                    : card.kind === "done" ? (card.sub ? "Оплата прошла" : ShopData.paidTitle(card.what))
                    : card.kind === "balance" ? "Деньги пришли на баланс" : "Оплата не прошла"
            }
            MutedText {
                width: parent.width
                size: 13.5
                text: card.kind === "order" ? card.capital(ShopData.comes(card.what)) + ", как только придут деньги."
                    : card.kind === "done" ? (card.sub ? "Подписка активна. Можно подключаться." : ShopData.paidText(card.what))
                    : card.kind === "balance" ? (card.sub ? "Оформить подписку не получилось. Выберите тариф ещё раз: оплата спишется с баланса."
                                                          : "Оплата пришла, но подключить не получилось. Нажмите ещё раз: теперь оплата пройдёт с баланса.")
                    : "Платёж отменён или время вышло. Если деньги всё же списались, они придут на баланс."
            }
        }
        Item {
            width: 36; height: 36
            anchors.verticalCenter: parent.verticalCenter
            Icon { anchors.centerIn: parent; visible: card.kind === "order"; name: "chevron_right"; color: Theme.onSurfaceVariant }
            ToolButton {
                anchors.fill: parent
                visible: card.kind !== "order"
                Accessible.name: "Скрыть"
                ToolTip.visible: hovered
                ToolTip.text: "Скрыть"
                contentItem: Icon { name: "close"; size: 18; color: Theme.onSurfaceVariant }
                // The outcome only: a shop page open on another stack keeps its offer.
                onClicked: AppModel.closeResult()
            }
        }
    }
}
