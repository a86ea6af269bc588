import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv
import "../shell/Pages.js" as Pages

// The shop for one subscription (uuid) or a new one (null): the starter offer
// or the plans, then waiting for the payment and its outcome, all from the
// model's state. The offer shown is only the one loaded for this page's
// subscription: a shop page on another stack may load another.
Item {
    id: page
    property var uuid: null
    readonly property string key: uuid === null || uuid === undefined ? "" : uuid
    readonly property var offer: AppModel.shopFor === key ? AppModel.shop : null
    readonly property string failure: AppModel.shopFor === key && AppModel.shopError !== null ? AppModel.shopError : ""
    // What the starter and plans views read: the offer, or while they go
    // (the offer closed under them) the one they showed.
    property var lastOffer: null
    onOfferChanged: if (offer !== null) lastOffer = offer
    readonly property var held: offer !== null ? offer : lastOffer

    // The person's choices, brought into the offer by the fitted values below.
    property int months: 0
    property int devices: 0
    property int method: 0
    property bool plansOpen: false
    property bool promoOpened: false
    property int topInset: 0

    // A choice among a few periods: the first of a longer list.
    readonly property var monthList: offer ? offer.months.slice(0, Kit.choices) : []
    readonly property int m: monthList.indexOf(months) >= 0 ? months : (monthList.length ? monthList[0] : 0)
    readonly property int d: {
        if (!offer || !offer.devicesChoice) return devices
        const v = devices === 0 ? offer.nowDevices : devices
        return Math.min(Math.max(v, offer.baseDevices), Math.max(offer.baseDevices, offer.maxDevices))
    }
    readonly property int methodId: {
        if (!offer) return method
        for (const x of offer.methods) if (x.id === method) return method
        return offer.methods.length ? offer.methods[0].id : 0
    }
    readonly property int price: offer ? AppModel.shopPrice(m, d) : 0
    readonly property int fromBalance: offer ? Math.min(offer.balance, price) : 0
    readonly property int toPay: price - fromBalance
    readonly property bool noWay: offer !== null && toPay > 0 && offer.methods.length === 0

    // The purchase this page made or followed, with its outcome.
    readonly property PayState payState: PayState {}
    // A finished purchase: the page has nothing more to offer; leaving its
    // section ends it (the shell).
    readonly property bool purchaseDone: payState.outcome !== ""
    readonly property string mode: payState.outcome !== "" ? "result"
        : AppModel.order !== null ? "waiting"
        : offer === null ? (failure !== "" ? "error" : "loading")
        : offer.starter !== null && !plansOpen ? "starter" : "plans"
    readonly property string title: mode === "waiting" ? "Оплата"
        : mode === "loading" || mode === "error" ? "Подписка"
        : mode === "plans" ? (offer.uuid === null ? "Новая подписка" : offer.trial ? "Выбор тарифа" : "Продление")
        : ""

    function load() {
        AppModel.loadShop(uuid)
        AppModel.loadChannel(false)
    }
    // Shown again over another page's offer: this page's own again.
    onVisibleChanged: {
        if (!visible) return
        if (promoOpened || AppModel.shopFor !== key) {
            promoOpened = false
            AppModel.loadShop(uuid)
        }
    }
    Component.onCompleted: {
        AppModel.shopPageOpened(uuid)
        Qt.callLater(load)
        Qt.callLater(() => page.topInset = Pages.insetOf(page))
    }
    Component.onDestruction: AppModel.shopPageClosed(uuid)
    Connections {
        target: AppModel
        function onChanged() {
            if (AppModel.altMethod !== null && AppModel.altMethod !== page.method) page.method = AppModel.altMethod
        }
    }

    function back() {
        if (plansOpen && offer && offer.starter !== null && mode === "plans") {
            plansOpen = false
            return
        }
        const s = Pages.stackOf(page)
        if (s) s.pop()
    }

    function pay(starter) {
        const amount = starter ? offer.starter.price : price
        if (amount > 0 && offer.balance >= amount) {
            confirm.starter = starter
            confirm.heading = "Списать " + ShopData.rub(amount) + " с баланса?"
            confirm.message = starter ? offer.starter.title
                : "Подписка на " + ShopData.months(m) + (offer.devicesChoice ? ", " + ShopData.devices(d) : "") + "."
            confirm.open()
            return
        }
        payState.begin(() => AppModel.buy(d, methodId, m, starter, uuid))
    }

    ShopQuestion {
        id: confirm
        property bool starter: false
        no: "Отмена"
        yes: "Оплатить"
        onAnswered: (yes) => { if (yes) page.payState.begin(() => AppModel.buy(page.d, page.methodId, page.m, confirm.starter, page.uuid)) }
    }

    PageTitle {
        id: head
        x: 16
        y: page.topInset
        width: page.width - 32
        title: page.title
        back: true
        onBackClicked: page.back()
    }

    Item {
        id: area
        anchors.top: head.bottom
        anchors.bottom: parent.bottom
        width: parent.width

        BusyIndicator {
            anchors.centerIn: parent
            visible: page.mode === "loading"
            running: visible
        }
        ShopMessage {
            anchors.fill: parent
            visible: page.mode === "error"
            icon: "cloud_off"
            title: "Не получилось открыть"
            text: page.failure
            label: "Попробовать ещё раз"
            onClicked: AppModel.loadShop(page.uuid)
        }
        Loader {
            anchors.fill: parent
            active: page.mode === "waiting"
            sourceComponent: PayWaiting {}
        }
        Loader {
            anchors.fill: parent
            active: page.mode === "result"
            sourceComponent: PayResult {
                outcome: page.payState.outcome
                what: page.payState.what
                onAgain: page.payState.close()
            }
        }
        Loader {
            anchors.fill: parent
            active: page.mode === "starter"
            sourceComponent: starterPage
        }
        Loader {
            anchors.fill: parent
            active: page.mode === "plans"
            sourceComponent: plansPage
        }
    }

    Component {
        id: plansPage
        ShopFrame {
            ChannelCard { visible: AppModel.channelOffer || AppModel.channelGot }
            MutedText {
                width: parent.width
                visible: page.held.uuid !== null
                text: {
                    const o = page.held
                    const name = AppModel.subs.length >= 2 && o.name !== "" ? "Подписка «" + o.name + "»" : "Подписка"
                    if (o.trial) return "Пробный период станет обычной подпиской: оплаченный срок прибавится к оставшимся дням."
                    if (o.days < 1) return name + " закончилась. Срок пойдёт с момента оплаты."
                    return name + ": осталось " + ShopData.days(o.days) + ". Новый срок прибавится к ним."
                }
            }
            // By count: a new offer of as many periods keeps its cards.
            Repeater {
                model: page.monthList.length
                delegate: PlanCard {
                    required property int index
                    width: parent ? parent.width : 0
                    months: page.monthList[index]
                    price: AppModel.shopPrice(months, page.d)
                    saving: AppModel.shopSaving(months, page.d)
                    chosen: months === page.m
                    onChoose: page.months = months
                }
            }
            AppCard {
                width: parent.width
                visible: page.held.devicesChoice
                implicitHeight: devicesRow.implicitHeight + 2 * padding
                name: "Устройства"
                RowLayout {
                    id: devicesRow
                    width: parent.width
                    spacing: 8
                    Column {
                        Layout.fillWidth: true
                        spacing: 2
                        HeadText { text: "Устройства"; size: 16 }
                        Text {
                            width: parent.width
                            readonly property bool fewer: page.d < page.held.nowDevices
                            text: fewer ? "Сейчас " + page.held.nowDevices + ": лимит уменьшится сразу после оплаты"
                                        : "Сколько телефонов и компьютеров подключать"
                            color: fewer ? Tones.warn : Theme.mutedColor
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            font.family: Theme.bodyFamily
                            font.pixelSize: Theme.sp(13.5)
                        }
                    }
                    IconButton {
                        enabled: page.d > page.held.baseDevices
                        Accessible.name: "Меньше"
                        tip: "Меньше"
                        glyph: "remove"
                        iconSize: 22
                        onClicked: page.devices = page.d - 1
                    }
                    HeadText {
                        text: page.d
                        size: 18
                        Layout.minimumWidth: 24
                        horizontalAlignment: Text.AlignHCenter
                        Accessible.name: "Устройств: " + page.d
                    }
                    IconButton {
                        enabled: page.d < page.held.maxDevices
                        Accessible.name: "Больше"
                        tip: "Больше"
                        glyph: "add"
                        iconSize: 22
                        onClicked: page.devices = page.d + 1
                    }
                }
            }
            AppCard {
                width: parent.width
                implicitHeight: summary.implicitHeight + 2 * padding
                name: "Итого"
                Column {
                    id: summary
                    width: parent.width
                    spacing: 8
                    ShopLine {
                        label: ShopData.months(page.m) + (page.held.devicesChoice ? " · " + ShopData.devices(page.d) : "")
                        value: ShopData.rub(page.price)
                    }
                    ShopLine {
                        visible: page.held.traffic !== ""
                        label: page.held.traffic
                        muted: true
                    }
                    ShopLine {
                        visible: page.held.promoCode !== null && page.held.promoPercent > 0
                        label: "Промокод " + (page.held.promoCode || "")
                        value: "−" + page.held.promoPercent + "%"
                        valueColor: Theme.tertiary
                    }
                    ShopLine {
                        visible: page.fromBalance > 0
                        label: "С баланса"
                        value: ShopData.rub(-page.fromBalance)
                    }
                    Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
                    ShopLine { label: "К оплате"; value: ShopData.rub(page.toPay); big: true }
                }
            }
            KitButton {
                visible: AppModel.session !== null
                kind: "text"
                icon.source: ""
                text: page.held.promoCode === null ? "Есть промокод?" : "Другой промокод"
                contentItem: Row {
                    spacing: 8
                    Icon { name: "sell"; size: 18; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.held.promoCode === null ? "Есть промокод?" : "Другой промокод"
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.sp(15)
                        font.weight: Font.DemiBold
                        color: Theme.onSurface
                    }
                }
                onClicked: {
                    page.promoOpened = true
                    Pages.openOver(page, Qt.resolvedUrl("PromosScreen.qml"), { topInset: page.topInset })
                }
            }
            MethodPicker {
                width: parent.width
                visible: page.toPay > 0 && page.held.methods.length >= 1
                methods: page.held.methods
                chosen: page.methodId
                onPicked: (id) => page.method = id
            }
            KitButton {
                visible: ShopData.safe(page.held.terms)
                kind: "text"
                text: "Условия сервиса"
                contentItem: Text {
                    text: "Условия сервиса"
                    font.family: Theme.bodyFamily
                    font.pixelSize: Theme.sp(14)
                    font.underline: true
                    color: Theme.mutedColor
                }
                onClicked: if (ShopData.safe(page.held.terms)) AppModel.launch(page.held.terms)
            }
            footer: [
                Problem {
                    width: parent ? parent.width : 0
                    visible: AppModel.payError !== null
                    text: AppModel.payError === null ? "" : AppModel.payError
                },
                Problem {
                    width: parent ? parent.width : 0
                    visible: page.noWay
                    text: "Оплата сейчас недоступна. Попробуйте позже или напишите в поддержку."
                },
                KitButton {
                    width: parent ? parent.width : 0
                    enabled: !AppModel.buying && !page.noWay && page.price >= 1
                    text: AppModel.buying ? "Секунду…"
                        : page.held.balance >= page.price ? "Оплатить с баланса · " + ShopData.rub(page.price)
                        : "Перейти к оплате · " + ShopData.rub(page.toPay)
                    onClicked: page.pay(false)
                }
            ]
        }
    }

    Component {
        id: starterPage
        ShopFrame {
            id: starterFrame
            readonly property var s: page.held.starter
            readonly property int rest: Math.max(0, s.price - page.held.balance)
            readonly property bool channel: s.channel !== null && s.channel !== ""
            AppCard {
                width: parent.width
                color: Theme.accent
                implicitHeight: offerColumn.implicitHeight + 2 * padding
                name: starterFrame.s.title
                Column {
                    id: offerColumn
                    width: parent.width
                    spacing: 10
                    CatMark { width: 30; height: 30; color: "#FF0B0B0F" }
                    Text {
                        width: parent.width
                        text: starterFrame.s.title
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "#FF0B0B0F"
                        font.family: Theme.headFamily
                        font.pixelSize: Theme.sp(26)
                        font.weight: Font.Black
                    }
                    Text {
                        width: parent.width
                        text: "Попробуйте KOLV: подключение в одно касание, без настроек."
                        wrapMode: Text.Wrap
                        color: "#FF0B0B0F"
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.sp(15)
                    }
                }
            }
            Rows {
                width: parent.width
                RowItem { visible: !starterFrame.s.free; icon: "calendar_today"; title: ShopData.days(starterFrame.s.days) }
                RowItem { visible: starterFrame.s.trafficGb > 0; icon: "data_usage"; title: starterFrame.s.trafficGb + " ГБ трафика" }
                RowItem { visible: starterFrame.s.devices > 0; icon: "devices"; title: ShopData.devices(starterFrame.s.devices) }
                RowItem { visible: starterFrame.s.free; icon: "credit_card_off"; title: "Без карты и автосписаний" }
            }
            MutedText {
                width: parent.width
                visible: starterFrame.channel
                text: "Пробный период — для подписчиков нашего канала в Telegram. Подпишитесь и вернитесь сюда."
            }
            MethodPicker {
                width: parent.width
                visible: !starterFrame.s.free && starterFrame.rest > 0 && page.held.methods.length >= 2
                methods: page.held.methods
                chosen: page.methodId
                onPicked: (id) => page.method = id
            }
            footer: [
                Problem {
                    width: parent ? parent.width : 0
                    visible: AppModel.payError !== null
                    text: AppModel.payError === null ? "" : AppModel.payError
                },
                GlyphButton {
                    width: parent ? parent.width : 0
                    visible: starterFrame.channel
                    kind: "outlined"
                    glyph: "send"
                    text: "Открыть канал"
                    onClicked: AppModel.launch(starterFrame.s.channel)
                },
                KitButton {
                    width: parent ? parent.width : 0
                    enabled: !AppModel.buying
                    text: AppModel.buying ? "Секунду…"
                        : starterFrame.channel ? "Я подписался — получить"
                        : starterFrame.s.free ? "Получить бесплатно"
                        : starterFrame.rest > 0 ? "Перейти к оплате · " + ShopData.rub(starterFrame.rest)
                        : "Оплатить с баланса · " + ShopData.rub(starterFrame.s.price)
                    onClicked: page.pay(true)
                },
                KitButton {
                    width: parent ? parent.width : 0
                    kind: "text"
                    enabled: !AppModel.buying
                    text: "Сразу выбрать тариф"
                    onClicked: page.plansOpen = true
                }
            ]
        }
    }
}
