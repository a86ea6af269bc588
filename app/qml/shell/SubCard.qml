import QtQuick
import QtQuick.Controls
import Kolv

// The subscription card at the bottom of the home page's controls.
AppCard {
    id: card
    property bool compact: true
    property var shell: null
    readonly property var days: AppModel.daysLeft
    readonly property var sub: AppModel.sub
    readonly property var endTime: sub !== null && sub.expire_at ? sub.expire_at
        : AppModel.dataExpire !== null && AppModel.dataExpire >= 1 ? new Date(AppModel.dataExpire * 1000) : null
    readonly property string starter: AppModel.starterTitle === undefined || AppModel.starterTitle === null ? "" : AppModel.starterTitle
    // caption, main line, button, accent button, main line colour
    readonly property var look: {
        const d = days === null ? 99 : days
        const byDays = d <= 3 ? [true, Theme.error] : d <= 5 ? [true, Tones.warn] : [false, Theme.onSurface]
        if (AppModel.noSub && starter !== "") return ["Для новых аккаунтов", starter, "Получить", true, Theme.onSurface]
        if (AppModel.noSub) return ["Подписка", "Пока не оформлена", "Выбрать тариф", true, Theme.onSurface]
        if (AppModel.blocked !== null) return ["Подписка", AppModel.blocked, "Продлить", true, Theme.error]
        if (days === null) return ["Подписка", "Активна", "Продлить", false, Theme.onSurface]
        if (days === 0) return ["Подписка", "Заканчивается сегодня", "Продлить", true, Theme.error]
        return [endTime !== null ? "Действует до " + Home.dayOf(endTime) : "Подписка",
                "Осталось " + ShopData.days(days), "Продлить", byDays[0], byDays[1]]
    }
    readonly property bool wide: width >= 240 * Theme.textFactor
    padding: compact ? 14 : 16

    Item {
        width: card.width - 2 * card.padding
        height: card.wide ? Math.max(texts.implicitHeight, button.implicitHeight)
                          : texts.implicitHeight + 10 + button.implicitHeight
        Column {
            id: texts
            width: card.wide ? parent.width - button.width - 12 : parent.width
            y: card.wide ? (parent.height - height) / 2 : 0
            MutedText {
                width: parent.width
                size: card.compact ? 12.5 : 13.5
                text: card.look[0]
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            HeadText {
                width: parent.width
                size: card.compact ? 15 : 17
                weight: Font.Bold
                text: card.look[1]
                color: card.look[4]
            }
        }
        KitButton {
            id: button
            compact: true
            kind: card.look[3] ? "filled" : "plain"
            text: card.look[2]
            // By place, not by anchors: an anchor let go leaves the button
            // where it was (past the card's edge once the card narrowed).
            x: card.wide ? parent.width - width : 0
            y: card.wide ? (parent.height - height) / 2 : parent.height - height
            onClicked: if (card.shell) card.shell.openShop(AppModel.sub !== null ? AppModel.sub.uuid : null)
        }
    }
}
