import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kolv

// Every kit item once, for the kit's screen test and its screenshots.
Rectangle {
    id: gallery
    width: 980
    height: 1180
    color: Theme.surface
    Material.theme: Theme.materialTheme
    Material.accent: Theme.accent

    property int refreshRuns: 0
    property var pendingRefresh: null
    property alias stack: stack
    property alias hourglass: hourglass
    property alias checkMark: check

    function slowRefresh() {
        refreshRuns++
        return new Promise(function (resolve) { gallery.pendingRefresh = resolve })
    }

    Row {
        x: 24
        y: 24
        spacing: 24

        Column {
            width: 440
            spacing: 16

            Wordmark { objectName: "wordmark"; size: 30 }
            HeadText { text: "Заголовок 22"; size: 22 }
            MutedText { text: "Второстепенный текст 14"; width: parent.width }

            Caption { objectName: "caption"; text: "Способ оплаты"; width: parent.width }
            Rows {
                objectName: "rows"
                width: parent.width
                RowItem { objectName: "rowTap"; icon: "account_circle"; title: "Аккаунт"; subtitle: "ivan@example.com"; action: () => {} }
                RowItem { icon: "rocket_launch"; title: "Запускать при входе в систему"; subtitle: "Значком рядом с часами, без окна"; trailing: Switch { checked: true; Accessible.name: "Запуск" } }
                RowItem { objectName: "rowButton"; icon: "update"; title: "Обновление"; subtitle: "У вас последняя версия"; trailing: KitButton { kind: "outlined"; text: "Проверить" } }
                RowItem { icon: "logout"; title: "Выйти"; color: Theme.error; action: () => {}; trailing: Item {} }
            }
            Rows {
                objectName: "rowsOne"
                width: parent.width
                RowItem { objectName: "rowPlain"; icon: "info"; title: "Версия 1.0" }
            }
            AppCard {
                objectName: "card"
                width: parent.width
                highlighted: true
                implicitHeight: 72
                MutedText { text: "Карточка с рамкой акцента"; width: parent.width }
            }
            Row {
                spacing: 10
                Pill { objectName: "pill"; text: "−20%" }
                Pill { text: "Применён"; color: Theme.tertiary; textColor: Theme.onTertiary }
                CheckMark { id: check; objectName: "check"; on: true }
                CheckMark { on: false }
            }
            Problem { objectName: "problem"; text: "Нет связи с сервером. Проверьте интернет."; center: true; width: parent.width }
            OfferCard {
                objectName: "offer"
                width: parent.width
                icon: "card_giftcard"; title: "Пробный период"; pill: "7 дней"
                text: "Неделя бесплатно на одном устройстве."
                label: "Попробовать"; buttonAction: () => {}
            }
            OfferCard {
                objectName: "offerDone"
                width: parent.width
                done: true; soft: true
                icon: "check_circle"; title: "Скидка получена"
                text: "Она применится к следующей оплате."
                label: "Хорошо"
            }
        }

        Column {
            width: 460
            spacing: 16

            AppCard {
              width: parent.width
              implicitHeight: marks.height + 32
              color: Theme.surfaceContainer
              Column {
              id: marks
              spacing: 10
              Row {
                spacing: 10
                LocationMark { objectName: "markDe"; mark: "🇩🇪"; size: 40 }
                LocationMark { objectName: "markMissing"; mark: "🇦🇦"; size: 40 }
                LocationMark { objectName: "markBolt"; mark: "⚡"; size: 40 }
                LocationMark { objectName: "markGame"; mark: "🎮"; size: 40 }
                LocationMark { objectName: "markShield"; mark: "🛡️"; size: 40 }
                LocationMark { objectName: "markEmoji"; mark: "🦄"; size: 40 }
                LocationMark { objectName: "markNone"; mark: ""; size: 40 }
            }
            Row {
                spacing: 10
                Tile { icon: "article"; size: 64 }
                Flag { objectName: "flagFr"; code: "FR"; size: 28 }
                Flag { objectName: "flagGone"; code: "zz"; size: 28 }
                CatMark { objectName: "cat"; height: 30; color: Theme.onSurface }
                Hourglass { id: hourglass; objectName: "hourglass"; size: 50 }
                Hourglass { size: 26 }
              }
              }
            }
            Flickable {
                objectName: "scroller"
                width: parent.width
                height: 60
                contentHeight: 200
                clip: true
                ScrollBar.vertical: KitScrollBar { objectName: "scrollBar" }
                MutedText { width: parent.width - 20; text: "Длинный текст, который прокручивается. ".repeat(12) }
            }
            Row {
                spacing: 10
                KitButton { text: "Оплатить"; width: 140 }
                KitButton { text: "Назад"; kind: "outlined"; width: 120 }
                KitButton { text: "Позже"; kind: "text" }
            }
            Text {
                text: ShopData.rub(1234567) + "  ·  " + ShopData.days(21) + "  ·  " + ShopData.months(12)
                color: Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(14)
            }

            // A navigator with a reloadable page under a page without one.
            Rectangle {
                width: parent.width
                height: 300
                radius: Theme.cardRadius
                color: Theme.tones.third
                clip: true
                DeskStack {
                    id: stack
                    objectName: "stack"
                    anchors.fill: parent
                    anchors.margins: 8
                    Component.onCompleted: open(reloadable, {})
                }
            }
            Row {
                spacing: 10
                Repeater {
                    model: [["warn", Theme.tones.warn], ["soft", Theme.tones.soft], ["third", Theme.tones.third]]
                    Rectangle {
                        required property var modelData
                        width: 80; height: 28; radius: 8
                        color: modelData[1]
                        border.color: Theme.outline
                        Text { anchors.centerIn: parent; text: parent.modelData[0]; color: Theme.onSurface; font.pixelSize: 12 }
                    }
                }
            }
        }
    }

    Component {
        id: reloadable
        Item {
            objectName: "reloadPage"
            Row {
                id: bar
                objectName: "bar"
                width: parent.width
                height: Theme.topBarHeight
                HeadText { text: "Подписка"; size: 17; width: parent.width - actions.width; anchors.verticalCenter: parent.verticalCenter }
                RefreshActions { id: actions; objectName: "actions"; anchors.verticalCenter: parent.verticalCenter }
            }
            Refreshable {
                objectName: "refreshable"
                y: Theme.topBarHeight
                width: parent.width
                height: parent.height - y
                action: gallery.slowRefresh
                MutedText { text: "Осталось " + ShopData.days(12); width: parent.width }
            }
        }
    }
    Component {
        id: plainPage
        Item {
            objectName: "plainPage"
            Row {
                width: parent.width
                height: Theme.topBarHeight
                HeadText { text: "Справка"; size: 17; anchors.verticalCenter: parent.verticalCenter }
                RefreshActions { objectName: "plainActions"; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }
    function openPlain() { stack.open(plainPage, {}) }
}
