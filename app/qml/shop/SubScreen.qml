import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// "Подписка": one subscription of the account, from /api/app/sub; every
// answer carries the whole page data and replaces what the page shows.
AddonFrame {
    id: page
    required property string uuid
    title: "Подписка"
    load: page.loadData
    done: function () { page.payState.close(); page.loadData() }

    property string message: ""
    property bool messageGood: true
    property bool busy: false
    property int chosenPlaces: 0
    property int chosenMethod: 0

    readonly property var sub: pageData && pageData.sub && typeof pageData.sub === "object" ? pageData.sub : null
    readonly property int balance: pageData ? Math.floor(Number(pageData.balance) || 0) : 0
    readonly property string label: pageData && typeof pageData.label === "string" ? pageData.label : ""
    readonly property string username: pageData && typeof pageData.username === "string" ? pageData.username : ""
    readonly property var slots: pageData && pageData.slots && typeof pageData.slots === "object" && !Array.isArray(pageData.slots) ? pageData.slots : null
    readonly property var options: slots ? AddonTexts.pairs(slots.options) : []
    readonly property var methods: pageData && Array.isArray(pageData.methods) ? Kit.firstOf(pageData.methods, Kit.choices, m => m && typeof m === "object") : []
    readonly property bool hasPlay: sub !== null && sub.play !== undefined && sub.play !== null
    // The choice among all the page's pairs, not only those shown.
    readonly property var chosenOption: {
        const shown = page.pageData  // found again for each page shown
        const o = shown ? subData.pairOf(page.chosenPlaces) : null
        return o !== null ? o : options.length ? options[0] : null
    }
    readonly property int price: chosenOption ? chosenOption[1] : 0
    onOptionsChanged: if (options.length && subData.pairOf(chosenPlaces) === null) chosenPlaces = options[0][0]
    onMethodsChanged: if (methods.length && !methods.some(m => m.id === chosenMethod)) chosenMethod = methods[0].id
    Component.onCompleted: loadData()

    // Every answer carries the whole page. An action's answer without its
    // subscription (a refusal) keeps what was shown; the load's is the page,
    // whose list is then empty.
    function isPage(reply) { return reply !== null && reply.sub !== null && typeof reply.sub === "object" && !Array.isArray(reply.sub) }
    function body(extra) {
        const b = { uuid: page.uuid, hwid: AppModel.device ? AppModel.device.hwid : "" }
        for (const k in extra) b[k] = extra[k]
        return b
    }
    // Every load's waiter, so two refreshes at once both end.
    property var pending: []
    function loadData() {
        return new Promise(function (resolve) {
            page.pending.push(resolve)
            subData.ask("info", page.body({ action: "info" }), true)
        })
    }
    // A page action: the reply replaces the page data; its status picks the
    // problem text from problems, else the good text.
    property var asked: null
    function act(extra, good, problems) {
        busy = true
        message = ""
        asked = { good: good, problems: problems || {} }
        subData.ask("act", page.body(extra), false)
    }
    // The reply stays in C++: the page reads all but its devices here, and
    // the devices through a row model whose rows are made as they come into
    // view.
    SubPage {
        id: subData
        choices: Kit.choices
        onAnswered: function (tag, reply, error) {
            if (tag === "info") {
                if (reply !== null) { page.pageData = reply; page.loadError = null }
                else page.loadError = error
                const waiting = page.pending; page.pending = []
                for (const r of waiting) r()
                return
            }
            page.busy = false
            if (reply === null) { page.message = error || ""; page.messageGood = false; return }
            if (page.isPage(reply)) page.pageData = reply
            const status = typeof reply.status === "string" ? reply.status : ""
            const problem = page.asked.problems[status]
            page.messageGood = problem === undefined
            page.message = problem === undefined ? page.asked.good : problem
            AppModel.reloadMe()
        }
    }
    AddonCall {
        id: call
        onBought: function (tag, result, error) {
            if (result === null) { page.message = error || ""; page.messageGood = false; return }
            if (result === "ok" || result === "dup" || result === "pay") return
            page.messageGood = false
            page.message = result === "refunded"
                ? "Добавить не получилось, деньги вернулись на баланс. Мы уже разбираемся."
                : "Не получилось. Попробуйте ещё раз или напишите в поддержку."
            page.loadData()
        }
    }

    function rename() {
        const d = renameDialog.createObject(page, { label: page.label, username: page.username })
        d.accepted.connect(function () {
            const t = d.text.trim()
            if (t !== page.label) page.act({ action: "label", label: t }, "Название сохранено.")
        })
        d.open()
    }
    function autorenew(on) {
        act({ action: "autorenew", on: on }, on ? "Автопродление включено." : "Автопродление выключено.")
    }
    function remove(device) {
        const d = askDialog.createObject(page, {
            title: "Удалить устройство?",
            text: device.this === true
                  ? "Это устройство, на котором вы сейчас. Место освободится; приложение займёт его снова при следующем подключении."
                  : "Оно отключится от VPN, место освободится для другого устройства.",
            yes: "Удалить" })
        d.accepted.connect(() => page.act({ action: "device_delete", id: device.id }, "Устройство удалено.",
                                          { gone: "Этого устройства уже нет в списке." }))
        d.open()
    }
    function buySlots() {
        const go = function () {
            page.message = ""
            page.payState.begin(() => call.buy("slots", "/api/app/sub", page.body({ action: "slots_buy", to: page.chosenPlaces }),
                                          "slots", page.chosenMethod, "slots_pay"))
        }
        if (balance >= price) {
            const d = askDialog.createObject(page, {
                title: "Списать " + ShopData.rub(price) + " с баланса?",
                text: "Подписка на " + ShopData.devices(page.chosenPlaces) + ".",
                yes: "Оплатить" })
            d.accepted.connect(go)
            d.open()
        } else {
            go()
        }
    }
    function seenLine(device) {
        const parts = []
        if (typeof device.info === "string" && device.info !== "") parts.push(device.info)
        const s = AddonTexts.seen(device.seen)
        if (s !== "") parts.push(s)
        return parts.join(" · ")
    }

    Component {
        id: askDialog
        AddonDialog {}
    }
    Component {
        id: renameDialog
        AddonDialog {
            id: dialog
            property string label
            property string username
            property alias text: field.text
            title: label !== "" ? "Переименовать" : "Своё название"
            yes: "Сохранить"
            Column {
                width: parent.width
                spacing: 10
                KitField {
                    id: field
                    width: parent.width
                    text: dialog.label
                    maximumLength: 40
                    placeholderText: "Например, Телефон мамы"
                    inputMethodHints: Qt.ImhNoPredictiveText
                    focus: true
                    Component.onCompleted: forceActiveFocus()
                    onAccepted: dialog.accept()
                }
                MutedText {
                    width: parent.width
                    text: "Название видите только вы. Оставьте поле пустым, чтобы вернуть " + dialog.username + "."
                }
            }
        }
    }

    // Head card.
    AppCard {
        width: parent.width
        visible: page.sub !== null
        Row {
            width: parent.width
            spacing: 14
            Tile {
                icon: "vpn_key"
                size: 44
                color: page.sub && page.sub.ok === true ? Theme.accent : Tones.third
            }
            Column {
                width: parent.width - 44 - 14 - 48
                spacing: 6
                HeadText {
                    width: parent.width
                    size: 20
                    text: page.label !== "" ? page.label : page.username
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                Row {
                    spacing: 8
                    width: parent.width
                    Pill {
                        readonly property bool good: page.sub !== null && page.sub.ok === true
                        text: good ? "Активна"
                              : page.sub !== null && page.sub.days > 0 ? (page.sub.status_text || "") : "Закончилась"
                        color: Qt.alpha(good ? Theme.tertiary : Theme.error, 0.15)
                        textColor: good ? Theme.tertiary : Theme.error
                    }
                    MutedText {
                        visible: page.label !== ""
                        text: page.username
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        width: Math.max(0, parent.width - x)
                    }
                }
            }
            IconButton {
                enabled: !page.busy
                Accessible.name: "Переименовать"
                tip: "Переименовать"
                glyph: "edit"
                iconSize: 20
                onClicked: page.rename()
            }
        }
    }

    // Terms card.
    Rows {
        width: parent.width
        visible: page.sub !== null
        RowItem {
            icon: "event"
            title: page.sub && page.sub.ok === true ? "Осталось " + ShopData.days(page.sub.days) : "Подписка не действует"
            subtitle: page.sub && page.sub.expire_at ? (page.sub.ok === true ? "До" : "Закончилась") + " " + Home.dayOf(page.sub.expire_at) : ""
            trailing: KitButton {
                kind: "text"
                text: "Продлить"
                onClicked: Pages.openOver(page, Qt.resolvedUrl("ShopScreen.qml"), { uuid: page.uuid })
            }
        }
        RowItem {
            icon: "data_usage"
            readonly property real cap: page.sub ? Number(page.sub.cap) || 0 : 0
            readonly property real used: page.sub ? Number(page.sub.used) || 0 : 0
            title: cap <= 0 ? "Трафик без ограничений" : "Трафик: " + AddonTexts.traffic(used) + " из " + AddonTexts.traffic(cap)
            subtitle: cap <= 0 ? "Использовано в этом месяце: " + AddonTexts.traffic(used) : "За месяц"
        }
        RowItem {
            visible: page.hasPlay
            icon: "autorenew"
            title: page.hasPlay && page.sub && page.sub.play === "active" ? "Продлевает Google Play" : "Продление в Google Play отменено"
            subtitle: "Управлять продлением можно в Google Play"
        }
        RowItem {
            id: renewRow
            visible: !page.hasPlay
            icon: "autorenew"
            readonly property bool on: page.sub !== null && page.sub.autorenew === true
            readonly property bool hasPrice: page.sub !== null && page.sub.renew_price !== undefined && page.sub.renew_price !== null
            title: "Автопродление"
            subtitle: on ? (hasPrice ? ShopData.rub(page.sub ? page.sub.renew_price : 0) + " за месяц " : "") + "спишется с баланса за 2 часа до окончания срока"
                         : "Подписка будет продлеваться на месяц сама" + (hasPrice ? ", " + ShopData.rub(page.sub ? page.sub.renew_price : 0) + " с баланса" : "")
            // The renewal's own warning, inside its card.
            note: on && hasPrice && page.sub !== null && page.balance < page.sub.renew_price
                  ? "На балансе " + ShopData.rub(page.balance) + ": пополните его до окончания срока" : ""
            action: page.busy ? null : function () { page.autorenew(!renewRow.on) }
            trailing: KitSwitch {
                checked: renewRow.on
                enabled: !page.busy
                Accessible.name: "Автопродление"
                onToggled: { const want = checked; checked = Qt.binding(() => renewRow.on); page.autorenew(want) }
            }
        }
    }

    // The add-on row.
    Rows {
        width: parent.width
        visible: AppModel.wlpOffer && page.sub !== null
        RowItem {
            icon: "bolt"
            title: "Zizuz evirar+"
            subtitle: page.sub && page.sub.wlp === true ? "Включены · устройства, трафик, страна" : "Режим для сетей с белыми списками"
            action: function () { Pages.openOver(page, Qt.resolvedUrl("WlpScreen.qml"), { uuid: page.uuid }) }
        }
    }

    MutedText { width: parent.width; visible: page.sub !== null && page.message !== "" && page.messageGood; text: page.message; horizontalAlignment: Text.AlignHCenter }
    Problem { width: parent.width; visible: page.sub !== null && page.message !== "" && !page.messageGood; text: page.message; center: true }

    // Devices.
    readonly property bool hasLimit: sub !== null && pageData.limit !== undefined
    readonly property int limit: hasLimit ? Math.floor(Number(pageData.limit) || 0) : 0
    readonly property int deviceCount: subData.devices.count
    Caption {
        width: parent.width
        visible: page.hasLimit
        text: page.limit >= 1 ? "Устройства · " + page.deviceCount + " из " + page.limit : "Устройства"
    }
    MutedText {
        width: parent.width
        visible: page.hasLimit && page.deviceCount === 0
        text: "Пока ни одного. Устройство появится здесь, когда подключится к VPN."
    }
    Rows {
        width: parent.width
        visible: page.hasLimit && page.deviceCount > 0
        LazyRows {
            model: page.hasLimit ? subData.devices : null
            delegate: RowItem {
                required property var entry
                required property int index
                readonly property var modelData: entry
                icon: AddonTexts.deviceIcon(modelData.info, modelData.this === true)
                title: (typeof modelData.name === "string" && modelData.name !== "" ? modelData.name : "Устройство")
                       + (modelData.this === true ? " · это устройство" : "")
                subtitle: page.seenLine(modelData)
                trailing: IconButton {
                    enabled: !page.busy
                    Accessible.name: "Удалить"
                    tip: "Удалить"
                    glyph: "delete"
                    iconSize: 20
                    color: Theme.onSurfaceVariant
                    onClicked: page.remove(modelData)
                }
            }
        }
        // Every place taken: said of the whole list at the card's foot, not
        // under one device as if that one were the problem.
        Item {
            visible: page.limit >= 1 && page.deviceCount >= page.limit
            width: parent ? parent.width : 0
            height: full.implicitHeight + 24
            Text {
                id: full
                x: 16
                y: 12
                width: parent.width - 32
                text: "Все места заняты. Удалите устройство, которым больше не пользуетесь, или добавьте места ниже."
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Tones.warn
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(13)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    // Extra places.
    readonly property bool slotsShown: sub !== null && !hasPlay && slots !== null && options.length > 0
    Caption { width: parent.width; visible: page.slotsShown; text: "Больше устройств" }
    MutedText {
        width: parent.width
        visible: page.slotsShown
        readonly property int months: page.slots && page.slots.months !== undefined ? Math.floor(Number(page.slots.months) || 1) : 1
        text: "Сейчас " + ShopData.devices(page.slots ? Math.floor(Number(page.slots.total) || 0) : 0) + ": "
              + (page.slots && typeof page.slots.hint === "string" ? page.slots.hint : "") + " "
              + (months === 1 ? "за оставшийся месяц подписки" : "за каждый из " + months + " оставшихся месяцев подписки")
              + " (неполный считается целым). Дальше продление с учётом новых устройств."
    }
    ChoiceRows {
        width: parent.width
        visible: page.slotsShown
        pairs: page.options
        chosen: page.chosenPlaces
        onPicked: function (count) { page.chosenPlaces = count }
    }
    MethodPicker {
        width: parent.width
        visible: page.slotsShown && page.price > page.balance && page.methods.length >= 2
        methods: visible ? page.methods : []
        chosen: page.chosenMethod
        onPicked: function (id) { page.chosenMethod = id }
    }
    KitButton {
        width: parent.width
        visible: page.slotsShown
        enabled: !AppModel.buying
        text: AppModel.buying ? "" : page.balance < page.price ? "Перейти к оплате · " + ShopData.rub(page.price) : "Добавить за " + ShopData.rub(page.price)
        onClicked: page.buySlots()
        BusyIndicator { anchors.centerIn: parent; width: 22; height: 22; running: AppModel.buying; visible: running }
    }
    MutedText {
        width: parent.width
        visible: page.slotsShown && page.balance > 0 && page.balance < page.price
        horizontalAlignment: Text.AlignHCenter
        text: "На балансе " + ShopData.rub(page.balance) + ": на странице оплаты останется доплатить разницу"
    }
}
