import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// The routers page: the account's routers, a router added to each
// subscription that allows it, and the web cabinet to set one up. It keeps
// the last list while it is shown; the balance and the payment methods come
// from the shop offer of the current subscription. A router the balance
// covers is bought without that offer; one that needs a payment page waits
// for it, and the page says so.
Item {
    id: page
    objectName: "routersScreen"
    property var info: null
    property var loadError: null
    property var message: null
    property int chosen: 0
    property int loading: 0
    property int buying: 0
    property var asked: null
    property int topInset: 0
    // The subscription whose offer this page asked for ("" for none).
    readonly property string offerFor: AppModel.sub ? AppModel.sub.uuid : ""

    function objects(list) {
        return Array.isArray(list) ? list.filter(x => x !== null && typeof x === "object" && !Array.isArray(x)) : []
    }
    function whole(v) { return typeof v === "number" && isFinite(v) ? Math.trunc(v) : 0 }
    readonly property var routers: info ? objects(info.routers) : []
    readonly property var addable: info ? objects(info.addable) : []
    readonly property bool offerHere: AppModel.shop !== null && AppModel.shopFor === offerFor
    readonly property var methods: offerHere && Array.isArray(AppModel.shop.methods) ? AppModel.shop.methods : []
    readonly property int balance: offerHere ? whole(AppModel.shop.balance) : info ? whole(info.balance) : 0
    readonly property bool picker: addable.length > 0 && methods.length >= 2
        && addable.some(e => whole(e.price) > balance)
    readonly property bool offerFailed: !offerHere && AppModel.shopFor === offerFor && AppModel.shopError !== null
    function loadOffer() { AppModel.loadShop(offerFor === "" ? null : offerFor) }

    onMethodsChanged: {
        if (methods.length > 0 && !methods.some(m => m.id === chosen)) chosen = methods[0].id
    }

    function load() { loading = AppModel.routersList() }
    function cabinet() { if (typeof AppModel.openCabinet === "function") AppModel.openCabinet("router") }
    function buy(entry) {
        const price = whole(entry.price)
        const months = whole(entry.months)
        const shortOf = balance < price
        // A payment page needs one of the offer's methods.
        if (shortOf && !offerHere) {
            message = offerFailed ? AppModel.shopError
                : "Способы оплаты ещё загружаются. Нажмите ещё раз через пару секунд."
            return
        }
        asked = entry
        question.heading = shortOf ? "Добавить роутер за " + ShopData.rub(price) + "?"
                                 : "Списать " + ShopData.rub(price) + " с баланса?"
        question.message = "Роутер к подписке «" + entry.name + "» на " + ShopData.months(months)
            + ", до конца её срока. Дальше он продлевается вместе с ней."
            + (shortOf ? "\n\nОткроется страница оплаты." : "")
        question.open()
    }
    function bought(yes) {
        if (!yes || asked === null) return
        message = null
        payState.begin(() => { page.buying = AppModel.routerBuy(String(page.asked.uuid), page.chosen) })
    }
    function done() {
        payState.close()
        load()
    }
    // The purchase this page made or followed, with its outcome.
    readonly property PayState payState: PayState {}

    Component.onCompleted: {
        Qt.callLater(() => page.topInset = Pages.insetOf(page))
        load()
        AppModel.loadShop(AppModel.sub ? AppModel.sub.uuid : null)
        AppModel.shopPageOpened(AppModel.sub ? AppModel.sub.uuid : null)
    }
    Component.onDestruction: {
        payState.close(true)
        AppModel.shopPageClosed(offerFor === "" ? null : offerFor)
    }
    // Shown again after another page's offer (or none) took this one's place.
    onVisibleChanged: if (visible && AppModel.shopFor !== offerFor) loadOffer()

    Connections {
        target: AppModel
        function onRoutersAnswered(ask, reply, problem) {
            if (ask !== page.loading) return
            page.loading = 0
            if (reply !== null) page.info = reply
            page.loadError = reply === null ? problem : null
        }
        function onRouterBought(ask, status, problem) {
            if (ask !== page.buying) return
            page.buying = 0
            if (status === null) { page.message = problem; return }
            if (status === "ok" || status === "dup" || status === "pay") return
            page.message = status === "failed" ? "Добавить роутер не получилось, деньги вернулись на баланс. Мы уже разбираемся."
                : status === "off" ? "Подключение роутеров сейчас приостановлено."
                : "Не получилось. Попробуйте ещё раз или напишите в поддержку."
            page.load()
        }
    }

    ShopQuestion {
        id: question
        no: "Отмена"
        yes: "Оплатить"
        onAnswered: (yes) => page.bought(yes)
    }

    PageTitle {
        id: head
        x: 16
        y: page.topInset
        width: page.width - 32
        title: "Роутеры"
        back: true
        onBackClicked: { const s = Pages.stackOf(page); if (s) s.pop() }
        RefreshActions {}
    }

    readonly property int view: payState.outcome !== "" ? 1 : AppModel.order !== null ? 2 : info === null ? 3 : 4

    PayResult {
        visible: page.view === 1
        x: 16
        y: head.y + head.height
        width: page.width - 32
        height: page.height - y
        outcome: page.payState.outcome
        what: page.payState.what
        hasDone: true
        onAgain: page.done()
        onDone: page.done()
    }
    PayWaiting {
        visible: page.view === 2
        x: 16
        y: head.y + head.height
        width: page.width - 32
        height: page.height - y
    }

    Column {
        visible: page.view === 3
        anchors.centerIn: parent
        width: page.width - 64
        spacing: 16
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: page.loadError === null
            running: visible
        }
        Problem {
            width: parent.width
            center: true
            visible: page.loadError !== null
            text: page.loadError === null ? "" : page.loadError
        }
        KitButton {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: page.loadError !== null
            kind: "outlined"
            text: "Попробовать ещё раз"
            onClicked: { page.loadError = null; page.load() }
        }
    }

    Refreshable {
        visible: page.view === 4
        x: 16
        y: head.y + head.height
        width: page.width - 32
        height: page.height - y
        action: function () { page.load() }
        pending: page.loading !== 0 && page.info !== null
        Flickable {
            id: flick
            anchors.fill: parent
            contentHeight: column.implicitHeight + 24
            clip: true
            ScrollBar.vertical: KitScrollBar {}
            Column {
                id: column
                width: flick.width
                AppCard {
                    width: parent.width
                    Row {
                        width: parent.width
                        spacing: 14
                        Tile { size: 44; icon: "router"; color: Theme.accent }
                        Column {
                            width: parent.width - 44 - 14
                            spacing: 4
                            HeadText { width: parent.width; size: 18; text: "VPN для роутера" }
                            MutedText {
                                width: parent.width
                                size: 14
                                text: "Роутер Keenetic или Netcraze подключается к VPN сам: все устройства дома работают через VPN без приложений, а российские сайты — напрямую."
                            }
                        }
                    }
                }
                Item { width: 1; height: 22; visible: page.routers.length > 0 }
                Caption {
                    visible: page.routers.length > 0
                    width: parent.width
                    text: page.routers.length === 1 ? "Ваш роутер" : "Ваши роутеры"
                }
                LazyRows {
                    width: parent.width
                    divided: false
                    spacing: 0
                    model: page.routers
                    delegate: Column {
                        id: routerItem
                        required property var modelData
                        width: column.width
                        RouterCard { width: parent.width; router: routerItem.modelData; onCabinet: page.cabinet() }
                        Item { width: 1; height: 10 }
                    }
                }
                Item { width: 1; height: 22; visible: page.picker }
                MethodPicker {
                    visible: page.picker
                    width: parent.width
                    methods: page.methods
                    chosen: page.chosen
                    onPicked: (id) => page.chosen = id
                }
                Item { width: 1; height: 22; visible: page.addable.length > 0 }
                Caption {
                    visible: page.addable.length > 0
                    width: parent.width
                    text: page.routers.length > 0 ? "Ещё один роутер" : "Добавить роутер"
                }
                Rows {
                    visible: page.addable.length > 0
                    width: parent.width
                    LazyRows {
                        model: page.addable
                        delegate: RowItem {
                            required property var modelData
                            icon: "add_circle_outline"
                            title: "К подписке «" + modelData.name + "»"
                            subtitle: ShopData.rub(page.whole(modelData.price)) + " за " + ShopData.months(page.whole(modelData.months)) + " — до конца подписки"
                            action: AppModel.buying ? null : function () { page.buy(modelData) }
                        }
                    }
                }
                Item { width: 1; height: 22; visible: page.addable.length === 0 && page.routers.length === 0 }
                MutedText {
                    visible: page.addable.length === 0 && page.routers.length === 0
                    width: parent.width
                    size: 15
                    horizontalAlignment: Text.AlignHCenter
                    text: page.info !== null && page.info.on_sale === true
                        ? "Роутер добавляется к действующей подписке, когда до её конца больше недели. Продлите подписку, и он появится здесь."
                        : "Подключение роутеров сейчас приостановлено. Загляните позже."
                }
                Item { width: 1; height: 16; visible: page.message !== null }
                Problem {
                    visible: page.message !== null
                    width: parent.width
                    center: true
                    text: page.message === null ? "" : page.message
                }
                Item { width: 1; height: 8; visible: retry.visible }
                KitButton {
                    id: retry
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: page.message !== null && page.offerFailed
                    kind: "outlined"
                    text: "Попробовать ещё раз"
                    onClicked: { page.message = null; page.loadOffer() }
                }
                Item { width: 1; height: 16 }
                GlyphButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, parent.width)
                    kind: "text"
                    glyph: "open_in_new"
                    text: "Роутеры в личном кабинете"
                    onClicked: page.cabinet()
                }
            }
        }
    }
}
