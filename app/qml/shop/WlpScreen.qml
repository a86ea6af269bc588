import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// "Zizuz evirar+": the add-on of one subscription, from /api/app/wlp; the
// balance and the payment methods come from the shop pageData loaded for it.
AddonFrame {
    id: page
    required property string uuid
    title: "Zizuz evirar+"
    load: page.loadData
    done: function () { page.payState.close(); page.loadData() }

    property string message: ""
    property bool messageGood: true
    property bool busy: false
    property int chosenDevices: 0
    property int chosenMethod: 0

    readonly property bool on: pageData !== null && pageData.on === true
    readonly property string status: pageData && typeof pageData.status === "string" ? pageData.status : ""
    readonly property var choices: pageData ? AddonTexts.pairs(pageData.choices) : []
    readonly property var packs: pageData ? AddonTexts.pairs(pageData.packs) : []
    readonly property int trafficGb: pageData ? Math.floor(Number(pageData.traffic_gb) || 0) : 0
    readonly property int months: pageData ? Math.floor(Number(pageData.months) || 0) : 0
    readonly property var shop: AppModel.shop
    readonly property int balance: shop ? Math.floor(Number(shop.balance) || 0)
                                   : pageData ? Math.floor(Number(pageData.balance) || 0) : 0
    readonly property var methods: shop && Array.isArray(shop.methods) ? shop.methods : []
    readonly property var slots: pageData && pageData.slots && typeof pageData.slots === "object" && !Array.isArray(pageData.slots) ? pageData.slots : null
    readonly property var countries: pageData && Array.isArray(pageData.countries) ? pageData.countries.filter(c => Array.isArray(c) && c.length >= 4) : []
    readonly property var chosenChoice: {
        for (const c of choices) if (c[0] === chosenDevices) return c
        return choices.length ? choices[0] : null
    }
    readonly property int price: chosenChoice ? chosenChoice[1] : 0
    onChoicesChanged: if (choices.length && !choices.some(c => c[0] === chosenDevices)) chosenDevices = choices[0][0]
    onMethodsChanged: if (methods.length && !methods.some(m => m.id === chosenMethod)) chosenMethod = methods[0].id
    Component.onCompleted: { loadData(); AppModel.loadShop(uuid) }
    Component.onDestruction: Qt.callLater(AppModel.closeShop)
    // Shown again after the offer went (the home card's «Скрыть», another page).
    onVisibleChanged: if (visible && AppModel.shopFor !== uuid) AppModel.loadShop(uuid)

    property var pending: []
    function loadData() {
        return new Promise(function (resolve) {
            page.pending.push(resolve)
            call.ask("info", "/api/app/wlp", { uuid: page.uuid, action: "info" })
        })
    }
    property var asked: null
    function act(extra, problems, good) {
        busy = true
        message = ""
        const b = { uuid: page.uuid }
        for (const k in extra) b[k] = extra[k]
        asked = { problems: problems, good: good, swap: page.slots ? page.slots.swap_days : 0 }
        call.ask("act", "/api/app/wlp", b)
    }
    function switchDevice(id, on) {
        act({ action: "device", device: id === undefined || id === null ? "" : id, on: on },
            function (status, swap) {
                if (status === "on" || status === "off") return null
                if (status === "busy") return "Все места заняты: сначала выключите режим на другом устройстве."
                if (status === "wait") return "Сменить устройство можно раз в " + ShopData.days(Math.floor(Number(swap) || 0)) + "."
                if (status === "gone") return "Устройство не найдено. Обновите экран."
                return "Не получилось. Попробуйте ещё раз."
            }, on ? "Режим включён на устройстве." : "Режим выключен на устройстве.")
    }
    function chooseCountry(cc) {
        act({ action: "country", cc: typeof cc === "string" ? cc : "" },
            status => status === "ok" ? null : "Не получилось.",
            "Страна сохранена. Она будет первой в режиме после обновления списка серверов.")
    }
    // A purchase: a device count, or a pack's gigabytes.
    function buy(price, count, gb) {
        const go = function () {
            page.message = ""
            const b = { uuid: page.uuid, action: gb ? "pack" : "buy" }
            if (count) b.devices = count
            if (gb) b.gb = gb
            page.payState.begin(() => call.buy("buy", "/api/app/wlp", b, gb ? "pack" : "wlp", page.chosenMethod, "pay"))
        }
        if (balance >= price) {
            const d = askDialog.createObject(page, {
                title: "Списать " + ShopData.rub(price) + " с баланса?",
                text: gb ? "Трафик «Riror orovivo+»: " + gb + " ГБ." : "«Zizuz evirar+» на " + ShopData.devices(count) + ".",
                yes: "Оплатить" })
            d.accepted.connect(go)
            d.open()
        } else {
            go()
        }
    }
    AddonCall {
        id: call
        onAnswered: function (tag, reply, error) {
            if (tag === "info") {
                // A reply without the page's data (a refusal) keeps what was shown.
                const fresh = reply !== null && (typeof reply.on === "boolean" || typeof reply.status === "string")
                if (fresh) { page.pageData = reply; page.loadError = null }
                else page.loadError = reply === null ? error : "Не получилось. Попробуйте через минуту или напишите в поддержку."
                const waiting = page.pending; page.pending = []
                for (const r of waiting) r()
                return
            }
            const status = reply !== null && typeof reply.status === "string" ? reply.status : ""
            const problem = reply === null ? (error || "") : page.asked.problems(status, page.asked.swap)
            const good = page.asked.good
            page.loadData().then(function () {
                page.busy = false
                page.messageGood = problem === null
                page.message = problem === null ? good : problem
            })
        }
        onBought: function (tag, result, error) {
            if (result === null) { page.message = error || ""; page.messageGood = false; return }
            if (["ok", "dup", "pending", "pay"].indexOf(result) >= 0) return
            const table = {
                failed: "Подключить не получилось, деньги вернулись на баланс. Мы уже разбираемся.",
                has: "Опция уже подключена.",
                ended: "Подписка заканчивается: сначала продлите её.",
                trial: "На пробном периоде опция не подключается.",
                wait: "Прошлая докупка трафика ещё обрабатывается. Попробуйте через пару минут."
            }
            page.messageGood = false
            page.message = table[result] !== undefined ? table[result] : "Не получилось. Попробуйте ещё раз или напишите в поддержку."
            page.loadData()
        }
    }
    Component { id: askDialog; AddonDialog {} }

    component Fact: RowItem {}
    component Choices: ChoiceRows {
        width: parent.width
        pairs: page.choices
        chosen: page.chosenDevices
        upToLast: true
        onPicked: function (count) { page.chosenDevices = count }
    }
    component Methods: MethodPicker {
        width: parent.width
        methods: visible ? page.methods : []
        chosen: page.chosenMethod
        onPicked: function (id) { page.chosenMethod = id }
    }
    component Warn: Text {
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        color: Tones.warn
        font.family: Theme.bodyFamily
        font.pixelSize: Theme.sp(14)
    }
    component BuyButton: KitButton {
        enabled: !AppModel.buying
        BusyIndicator { anchors.centerIn: parent; width: 22; height: 22; running: AppModel.buying; visible: running }
    }

    // Head.
    AppCard {
        width: parent.width
        Row {
            width: parent.width
            spacing: 14
            Tile { icon: "bolt"; size: 44; color: Theme.accent }
            Column {
                width: parent.width - 58
                spacing: 6
                Row {
                    spacing: 8
                    HeadText { size: 20; text: "Zizuz evirar+"; textFormat: Text.PlainText }
                    Pill {
                        visible: page.on
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Включены"
                        color: Qt.alpha(Theme.tertiary, 0.15)
                        textColor: Theme.tertiary
                    }
                }
                MutedText { width: parent.width; text: "Отдельный режим со своими серверами — для сетей, где обычные не подключаются" }
            }
        }
    }

    // Offer, while off.
    Rows {
        width: parent.width
        visible: !page.on
        Fact { icon: "check"; title: "Работает там, где обычные серверы не подключаются" }
        Fact { icon: "data_usage"; title: "Свои " + page.trafficGb + " ГБ на 30 дней"; subtitle: "Докупить можно здесь же" }
        Fact { icon: "all_inclusive"; title: "Подписка остаётся безлимитной" }
    }
    readonly property bool offerOpen: !on && status === "ok" && choices.length > 0
    Caption { width: parent.width; visible: page.offerOpen; text: "На скольких устройствах" }
    Choices { visible: page.offerOpen }
    MutedText {
        width: parent.width
        visible: page.offerOpen && page.months > 0
        text: "Цена за " + ShopData.months(page.months) + " — до конца подписки. Дальше опция продлевается вместе с ней."
    }
    readonly property bool methodBlock: methods.length >= 2
        && ((chosenChoice !== null && balance < price && (offerOpen || on)) || (on && packs.some(p => p[1] > balance)))
    Methods { visible: page.methodBlock && !page.on }
    BuyButton {
        width: parent.width
        visible: page.offerOpen
        text: AppModel.buying ? "" : page.balance < page.price ? "Перейти к оплате · " + ShopData.rub(page.price) : "Подключить за " + ShopData.rub(page.price)
        onClicked: page.buy(page.price, page.chosenDevices, 0)
    }
    MutedText {
        width: parent.width
        visible: page.offerOpen && page.balance > 0 && page.balance < page.price
        horizontalAlignment: Text.AlignHCenter
        text: "На балансе " + ShopData.rub(page.balance) + ": оплата целиком на странице оплаты"
    }
    MutedText {
        width: parent.width
        visible: !page.on && page.pageData !== null && !page.offerOpen
        horizontalAlignment: Text.AlignHCenter
        text: page.status === "trial" ? "На пробном периоде опция не подключается: она добавляется к оплаченной подписке."
              : page.status === "ended" ? "Подписке осталось меньше недели. Продлите её, и опцию можно будет подключить на весь новый срок."
              : "Сейчас опцию подключить нельзя. Попробуйте позже."
    }
    KitButton {
        anchors.horizontalCenter: parent.horizontalCenter
        visible: !page.on && (page.status === "trial" || page.status === "ended")
        text: page.status === "trial" ? "Выбрать тариф" : "Продлить"
        onClicked: Pages.openOver(page, Qt.resolvedUrl("ShopScreen.qml"), { uuid: page.uuid })
    }

    // Running, while on.
    Rows {
        width: parent.width
        visible: page.on
        Fact {
            icon: "event"
            title: page.pageData && page.pageData.until !== undefined && page.pageData.until !== null
                   ? "До " + Home.dayOf(new Date(Number(page.pageData.until) * 1000)) : "Подключены"
            subtitle: page.pageData && page.pageData.renews === true ? "Продлится вместе с подпиской" : ""
        }
        Fact {
            icon: "data_usage"
            readonly property bool hasLeft: page.pageData && page.pageData.left_gb !== undefined && page.pageData.left_gb !== null
            title: hasLeft ? "Осталось " + AddonTexts.leftGb(Number(page.pageData.left_gb)) + " ГБ" : "Трафик: " + page.trafficGb + " ГБ на 30 дней"
            subtitle: hasLeft ? "Свои " + page.trafficGb + " ГБ на 30 дней" : ""
        }
        Fact { icon: "bolt"; title: "Режим «Zizuz evirar+» — в списке локаций"; subtitle: "Включайте его, когда обычные серверы не подключаются" }
    }
    readonly property var slotDevices: slots && Array.isArray(slots.devices) ? slots.devices.filter(d => d && typeof d === "object") : []
    Caption {
        width: parent.width
        visible: page.on && page.slots !== null
        text: "Устройства · " + ShopData.devices(page.slots ? Math.floor(Number(page.slots.total) || 0) : 0)
    }
    Rows {
        width: parent.width
        visible: page.on && page.slots !== null && page.slotDevices.length > 0
        LazyRows {
            model: page.on ? page.slotDevices : []
            delegate: RowItem {
                id: deviceRow
                required property var modelData
                // As the subscription page draws it: a computer is no phone.
                icon: AddonTexts.deviceIcon(modelData.info, modelData.this === true)
                title: typeof modelData.name === "string" && modelData.name !== "" ? modelData.name : "Устройство"
                subtitle: typeof modelData.info === "string" ? modelData.info : ""
                trailing: KitSwitch {
                    checked: deviceRow.modelData.on === true
                    enabled: !page.busy
                    Accessible.name: deviceRow.title
                    onToggled: { const want = checked; checked = Qt.binding(() => deviceRow.modelData.on === true); page.switchDevice(deviceRow.modelData.id, want) }
                }
            }
        }
    }
    MutedText {
        width: parent.width
        visible: page.on && page.slots !== null && page.slotDevices.length === 0
        text: "Подключитесь к VPN на устройстве, и оно появится здесь."
    }
    MutedText {
        width: parent.width
        visible: page.on && page.slots !== null
        text: "Свободно мест: " + (page.slots ? Math.floor(Number(page.slots.free) || 0) : 0) + ". Сменить устройство можно раз в "
              + ShopData.days(page.slots ? Math.floor(Number(page.slots.swap_days) || 0) : 0) + "."
    }
    Caption { width: parent.width; visible: page.on && page.countries.length >= 2; text: "Страна первой в списке" }
    Flow {
        width: parent.width
        visible: page.on && page.countries.length >= 2
        spacing: 8
        Repeater {
            model: page.on && page.countries.length >= 2 ? page.countries.slice(0, Kit.choices) : []
            delegate: Button {
                id: country
                required property var modelData
                readonly property bool flag: typeof modelData[2] === "string" && Ui.isFlag(modelData[2])
                checkable: false
                flat: true
                height: 36
                Accessible.name: String(modelData[1])
                Accessible.checked: modelData[3] === true
                contentItem: Row {
                    spacing: 6
                    Flag { visible: country.flag; code: country.flag ? Ui.flagCode(country.modelData[2]) : ""; size: 20; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: country.flag ? String(country.modelData[1]) : (String(country.modelData[2]) + " " + String(country.modelData[1])).trim()
                        textFormat: Text.PlainText
                        color: country.modelData[3] === true ? Theme.onPrimary : Theme.onSurface
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.sp(14)
                    }
                }
                background: Rectangle { radius: 18; color: country.modelData[3] === true ? Theme.accent : Tones.third }
                onClicked: if (modelData[3] !== true && !page.busy) page.chooseCountry(modelData[0])
            }
        }
    }
    Methods { visible: page.methodBlock && page.on }
    Caption { width: parent.width; visible: page.on && page.packs.length > 0; text: "Докупить трафик" }
    Rows {
        width: parent.width
        visible: page.on && page.packs.length > 0
        Repeater {
            model: page.on ? page.packs.slice(0, Kit.choices) : []
            delegate: RowItem {
                id: pack
                required property var modelData
                icon: "add"
                title: "+" + modelData[0] + " ГБ"
                enabled: !AppModel.buying
                action: AppModel.buying ? null : function () { page.buy(modelData[1], 0, modelData[0]) }
                trailing: Text {
                    text: ShopData.rub(pack.modelData[1])
                    textFormat: Text.PlainText
                    color: Theme.onSurface
                    font.family: Theme.bodyFamily
                    font.pixelSize: Theme.sp(15)
                    font.weight: Font.Bold
                }
            }
        }
    }
    Caption { width: parent.width; visible: page.on && page.choices.length > 0; text: "Больше устройств" }
    Choices { visible: page.on && page.choices.length > 0 }
    BuyButton {
        width: parent.width
        visible: page.on && page.choices.length > 0
        text: AppModel.buying ? "" : "Перейти на " + ShopData.devices(page.chosenDevices) + " за " + ShopData.rub(page.price)
        onClicked: page.buy(page.price, page.chosenDevices, 0)
    }

    MutedText { width: parent.width; visible: page.message !== "" && page.messageGood; text: page.message; horizontalAlignment: Text.AlignHCenter }
    Problem { width: parent.width; visible: page.message !== "" && !page.messageGood; text: page.message; center: true }
    MutedText {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: "Оплата опции не возвращается; если подключить не удалось, деньги сразу вернутся на баланс."
    }
}
