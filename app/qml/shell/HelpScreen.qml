import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv
import "Pages.js" as Pages

// The help section's first page: what to try, how to reach support, how to
// use the app, and the service's guides and blog.
Item {
    id: page
    function openOver(file, props) { Pages.openOver(page, Qt.resolvedUrl(file), props) }
    // The guides as rows read where they stand and the blog's first entries,
    // never the whole help data copied into the page.
    HelpLists { id: helpLists }
    readonly property int guideCount: AppModel.ownShop ? helpLists.guides.count : 0
    readonly property var blog: AppModel.ownShop ? helpLists.blog : []
    // Read only while the page shows: the list's view is made when first read.
    readonly property var auto: {
        if (!page.visible) return null
        const d = AppModel.subData
        if (!d) return null
        for (const l of d.locations)
            if (Ui.splitMark(l.remarks).rest === "Авто") return l
        return null
    }
    function guideIcon(url) {
        const table = [["/guide/phone/", "smartphone"], ["/guide/computer/", "laptop"], ["/guide/tv/", "tv"],
                       ["/guide/router/", "router"], ["/abroad/", "flight_takeoff"], ["/apple-id/", "phone_iphone"]]
        for (const [part, icon] of table) if (url.indexOf(part) >= 0) return icon
        return "menu_book"
    }
    function text(v) { return typeof v === "string" ? v : "" }

    // The look of the page's two small buttons: 40 high, corners of 12, no
    // border line, text 14 semibold, an icon or a spinner before it.
    component SmallButton: Button {
        id: small
        property string glyph
        property bool busy: false
        flat: true
        hoverEnabled: true
        topInset: 0
        bottomInset: 0
        leftInset: 0
        rightInset: 0
        implicitHeight: 40
        leftPadding: 14
        rightPadding: 16
        topPadding: 0
        bottomPadding: 0
        Accessible.name: text
        contentItem: Row {
            spacing: 8
            opacity: small.enabled ? 1 : 0.45
            Item {
                width: 18; height: 18
                anchors.verticalCenter: parent.verticalCenter
                Icon { visible: !small.busy; name: small.glyph; size: 18; anchors.centerIn: parent }
                BusyIndicator { visible: small.busy; running: visible; anchors.fill: parent; padding: 0 }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: small.text
                textFormat: Text.PlainText
                color: Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(14)
                font.weight: Font.DemiBold
            }
        }
        background: Rectangle {
            radius: 12
            color: small.down ? Theme.pressed : small.hovered ? Theme.hover : Theme.surface
            antialiasing: true
        }
    }

    // The title stays put while the page scrolls under it.
    PageTitle {
        id: pageTitle
        x: 16
        y: 4
        width: page.width - 32
        title: "Помощь"
    }
    Flickable {
        id: flick
        anchors.top: pageTitle.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: KitScrollBar {}
        Column {
            id: column
            x: 16
            width: flick.width - 32
            spacing: 0

            Caption { text: "Не подключается?"; width: parent.width }
            AppCard {
                width: parent.width
                Column {
                    width: parent.width
                    spacing: 14
                    Repeater {
                        model: [
                            ["Обновите список серверов", "Адреса серверов иногда меняются, приложение обновляет их само раз в несколько часов."],
                            ["Выберите «Авто»", "Он сам находит работающий сервер, в том числе когда мобильный оператор пускает только на сайты из белых списков."],
                            ["Смените сеть", "Переключитесь с Wi‑Fi на мобильный интернет или обратно и подключитесь снова."],
                            ["Проверьте подписку", "В разделе «Аккаунт» видно, сколько дней осталось и не закончился ли трафик."]
                        ]
                        delegate: Row {
                            id: step
                            required property var modelData
                            required property int index
                            width: parent.width
                            spacing: 12
                            Rectangle {
                                width: 26; height: 26; radius: 13
                                color: Theme.accent
                                Text { anchors.centerIn: parent; text: step.index + 1; color: "#FF0B0B0F"; font.family: Theme.bodyFamily; font.weight: Font.Bold; font.pixelSize: Theme.sp(13) }
                            }
                            Column {
                                width: parent.width - 38
                                spacing: 2
                                Text { width: parent.width; text: step.modelData[0]; wrapMode: Text.Wrap; textFormat: Text.PlainText; color: Theme.onSurface; font.family: Theme.bodyFamily; font.pixelSize: Theme.sp(15); font.weight: Font.DemiBold }
                                MutedText { width: parent.width; text: step.modelData[1]; size: 14 }
                            }
                        }
                    }
                    Flow {
                        width: parent.width
                        spacing: 8
                        SmallButton {
                            text: "Обновить список"
                            glyph: "sync"
                            busy: AppModel.refreshing
                            enabled: !AppModel.refreshing && !AppModel.noSub
                            onClicked: AppModel.refresh()
                        }
                        SmallButton {
                            glyph: "public"
                            visible: page.auto !== null && (AppModel.location === null || AppModel.location.remarks !== page.auto.remarks)
                            text: "Выбрать «Авто»"
                            onClicked: AppModel.chooseLocation(page.auto.remarks)
                        }
                    }
                }
            }

            Item { width: 1; height: 22 }
            Caption { text: "Не помогло"; width: parent.width }
            Rows {
                width: parent.width
                RowItem {
                    icon: "monitor_heart"
                    title: "Диагностика"
                    subtitle: "Проверка связи и отчёт для поддержки"
                    action: function () { page.openOver("DiagnosticsScreen.qml") }
                }
                RowItem {
                    visible: AppModel.session !== null
                    icon: "chat_bubble"
                    title: "Написать в поддержку"
                    subtitle: "Обращение прямо из приложения"
                    trailing: AppModel.supportUnread >= 1 ? unread : null
                    property Item unread: Pill { text: "Есть ответ" }
                    action: function () { page.openOver("../support/SupportScreen.qml") }
                }
                RowItem {
                    icon: "send"
                    title: AppModel.session !== null ? "Поддержка в Telegram" : "Написать в поддержку"
                    subtitle: "Отвечаем в Telegram"
                    action: function () { AppModel.launch(AppModel.supportUrl) }
                }
            }

            Item { width: 1; height: 22 }
            Caption { text: "Как пользоваться"; width: parent.width }
            AppCard {
                width: parent.width
                Column {
                    width: parent.width
                    spacing: 12
                    Guide { icon: "power_settings_new"; title: "Как подключиться"; paragraphs: ["Нажмите большую кнопку в разделе «VPN».", "Кнопка стала жёлтой и появилось «Подключено» — весь интернет компьютера идёт через KOLV. Отключить можно той же кнопкой или в меню значка KOLV рядом с часами."] }
                    Guide { icon: "public"; title: "Режимы и страны"; paragraphs: ["Режимы — не страны, а способы подключения. «Авто» сам выбирает лучшую страну и работает, даже когда мобильный оператор включил белые списки.", "«Игры» — серверы с низким пингом и UDP для игр и Steam. «Россия» — для Госуслуг и банков, когда вы за границей.", "Страну выбирайте, когда сайту нужен адрес именно этой страны."] }
                    Guide { icon: "key"; title: "Подписки и устройства"; paragraphs: ["На одной подписке работает столько устройств, сколько указано в тарифе.", "Если подписок несколько, приложение подключается с той, что названа внизу бокового меню. Нажмите на неё, чтобы сменить. Срок и устройства у каждой подписки свои."] }
                }
            }

            Item { visible: page.guideCount > 0; width: 1; height: 22 }
            Caption { visible: page.guideCount > 0; text: "На других устройствах"; width: parent.width }
            Rows {
                visible: page.guideCount > 0
                width: parent.width
                LazyRows {
                    model: AppModel.ownShop ? helpLists.guides : null
                    delegate: RowItem {
                        required property var entry
                        readonly property var modelData: entry
                        icon: page.guideIcon(page.text(modelData.url))
                        title: page.text(modelData.title)
                        subtitle: page.text(modelData.text)
                        trailing: Icon { name: "open_in_new"; size: 20; color: Theme.onSurfaceVariant }
                        action: function () { AppModel.launch(page.text(modelData.url)) }
                    }
                }
            }

            Item { visible: page.blog.length > 0; width: 1; height: 22 }
            Caption { visible: page.blog.length > 0; text: "Блог KOLV"; width: parent.width }
            Rows {
                visible: page.blog.length > 0
                width: parent.width
                Repeater {
                    readonly property bool kitDivider: true
                    model: page.blog.slice(0, 6)
                    delegate: Article { required property var modelData; article: modelData }
                }
                RowItem {
                    icon: "article"
                    title: "Все статьи"
                    trailing: Icon { name: "open_in_new"; size: 20; color: Theme.onSurfaceVariant }
                    action: function () { AppModel.launch(page.text(helpLists.blogUrl)) }
                }
            }
        }
    }
}
