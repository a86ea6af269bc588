import QtQuick
import QtQuick.Controls
import Kolv

// "Баланс": the account's balance, the coming renewals, a top-up that ends on
// a payment page, and the operations and payments, from /api/app/balance.
AddonFrame {
    id: page
    title: "Баланс"
    load: page.loadData
    done: function () {
        page.payState.close()
        amount.text = ""
        AppModel.reloadMe()
        page.loadData()
    }

    property string message: ""
    property int chosenPreset: 0
    property int chosenMethod: 0
    property int historySize: 30
    property bool paymentsTab: false

    readonly property int balance: pageData ? Math.floor(Number(pageData.balance) || 0) : 0
    readonly property var presets: pageData && Array.isArray(pageData.presets) ? Kit.firstOf(pageData.presets, Kit.choices, p => typeof p === "number").map(p => Math.floor(p)) : []
    readonly property var methods: pageData && Array.isArray(pageData.methods) ? Kit.firstOf(pageData.methods, Kit.choices, m => m && typeof m === "object") : []
    readonly property int lowest: pageData && typeof pageData.min === "number" ? Math.floor(pageData.min) : 100
    readonly property int highest: pageData && typeof pageData.max === "number" ? Math.floor(pageData.max) : 30000
    readonly property var upcoming: pageData && pageData.upcoming && typeof pageData.upcoming === "object" && !Array.isArray(pageData.upcoming) ? pageData.upcoming : null
    // The amount: the field's digits, else the chosen preset. Digits past
    // what a top-up can be read as the highest bound plus one, so they are
    // refused rather than sent as another number.
    readonly property real sum: {
        const t = amount.text.trim()
        if (t === "") return chosenPreset
        return t.length > 9 ? highest + 1 : parseInt(t, 10)
    }
    onPresetsChanged: if (chosenPreset === 0 && presets.length >= 2) chosenPreset = presets[1]
    onMethodsChanged: if (methods.length && !methods.some(m => m.id === chosenMethod)) chosenMethod = methods[0].id
    Component.onCompleted: loadData()

    property var pending: []
    function loadData() {
        return new Promise(function (resolve) {
            page.pending.push(resolve)
            balanceData.load(page.historySize)
        })
    }
    readonly property bool sumFits: sum >= lowest && sum <= highest
    readonly property string bounds: "Сумма — от " + ShopData.rub(lowest) + " до " + ShopData.rub(highest) + "."
    function topup() {
        if (!sumFits) {
            message = bounds
            return
        }
        message = ""
        page.payState.begin(() => call.pay("topup", { action: "topup", amount: sum, method: chosenMethod }))
    }
    // The reply stays in C++: the page reads its small part here and its
    // lists through row models, whose rows are made as they come into view.
    BalancePage {
        id: balanceData
        choices: Kit.choices
        onAnswered: function (head, error) {
            // A reply without the page's data (a refusal) keeps what was shown.
            if (head !== null) { page.pageData = head; page.loadError = null }
            else page.loadError = error
            const waiting = page.pending; page.pending = []
            for (const r of waiting) r()
        }
    }
    AddonCall {
        id: call
        onBought: function (tag, result, error) {
            if (result === null) page.message = error || ""
        }
    }
    function when(ts) { return AddonTexts.when(Number(ts) || 0) }
    function dayOfIso(text) {
        const d = typeof text === "string" ? new Date(text) : null
        return Home.dayOf(d && !isNaN(d.getTime()) ? d : new Date())
    }

    AppCard {
        width: parent.width
        Row {
            width: parent.width
            spacing: 14
            Tile { icon: "account_balance_wallet"; size: 44; color: Theme.accent }
            Column {
                width: parent.width - 58
                spacing: 4
                HeadText { size: 28; text: ShopData.rub(page.balance); textFormat: Text.PlainText }
                MutedText { width: parent.width; text: "Оплачивает продления, устройства и опции" }
            }
        }
    }

    // The coming renewals.
    readonly property bool upcomingShown: upcoming !== null && AppModel.subs.length > 0
    Caption { width: parent.width; visible: page.upcomingShown; text: "Ближайшие списания" }
    Rows {
        width: parent.width
        visible: page.upcomingShown && balanceData.renewals.count > 0
        LazyRows {
            model: page.upcomingShown ? balanceData.renewals : null
            delegate: RowItem {
                id: renewal
                required property var entry
                readonly property var modelData: entry
                readonly property real short_: Number(modelData.short) || 0
                icon: "autorenew"
                title: typeof modelData.name === "string" && modelData.name !== "" ? modelData.name : "Подписка"
                subtitle: modelData.late === true ? "Закончилась, продлится, как только хватит баланса"
                          : "Автопродление " + Home.dayOf(new Date((Number(modelData.at) || 0) * 1000))
                trailing: Column {
                    Text {
                        anchors.right: parent.right
                        text: ShopData.rub(Number(renewal.modelData.price) || 0)
                        textFormat: Text.PlainText
                        color: Theme.onSurface
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.sp(15)
                        font.weight: Font.Bold
                    }
                    Text {
                        anchors.right: parent.right
                        text: renewal.short_ <= 0 ? "хватит" : "не хватит " + ShopData.rub(renewal.short_)
                        textFormat: Text.PlainText
                        color: renewal.short_ <= 0 ? Theme.tertiary : Tones.warn
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.sp(13)
                    }
                }
            }
        }
    }
    MutedText {
        width: parent.width
        visible: page.upcomingShown && balanceData.renewals.count === 0
        text: "Автопродление не включено ни на одной подписке. Включите его на экране подписки: она будет продлеваться на месяц с баланса за 2 часа до окончания срока."
    }
    KitButton {
        id: needButton
        kind: "text"
        readonly property int need: page.upcoming ? Math.floor(Number(page.upcoming.need) || 0) : 0
        // A top-up is never below the lowest: a smaller need takes that.
        readonly property int suggested: Math.max(need, page.lowest)
        visible: page.upcomingShown && need > 0
        text: "Чтобы хватило на все продления: пополнить на " + ShopData.rub(suggested)
        onClicked: amount.text = String(suggested)
        // Narrow, with large text, the line wraps rather than lose its sum.
        width: Math.min(implicitWidth, parent.width)
        implicitHeight: Math.max(40, contentItem.implicitHeight + 12)
        contentItem: Text {
            text: needButton.text
            font: needButton.font
            color: needButton.ink
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
    }
    LazyRows {
        divided: false
        spacing: 12
        model: page.upcomingShown ? balanceData.soon : null
        delegate: Text {
            required property var entry
            readonly property var modelData: entry
            width: page.width - 32
            text: String(modelData.name || "") + " закончится " + page.dayOfIso(modelData.exp) + ", автопродление выключено."
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Tones.warn
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.sp(14)
        }
    }

    // Top-up.
    Caption { width: parent.width; text: "Пополнить" }
    readonly property bool canPay: methods.length > 0
    Flow {
        width: parent.width
        visible: page.canPay
        spacing: 8
        Repeater {
            model: page.canPay ? page.presets : []
            delegate: Button {
                id: preset
                required property var modelData
                readonly property bool chosen: amount.text.trim() === "" && modelData === page.chosenPreset
                flat: true
                height: 36
                Accessible.name: ShopData.rub(modelData)
                Accessible.checked: chosen
                contentItem: Text {
                    text: ShopData.rub(preset.modelData)
                    textFormat: Text.PlainText
                    color: preset.chosen ? Theme.onPrimary : Theme.onSurface
                    font.family: Theme.bodyFamily
                    font.pixelSize: Theme.sp(14)
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle { radius: 18; color: preset.chosen ? Theme.accent : Tones.third }
                onClicked: { page.chosenPreset = modelData; amount.text = "" }
            }
        }
    }
    KitField {
        id: amount
        width: parent.width
        visible: page.canPay
        placeholderText: "Другая сумма, от " + ShopData.rub(page.lowest)
        inputMethodHints: Qt.ImhDigitsOnly
        validator: RegularExpressionValidator { regularExpression: /[0-9]{0,9}/ }
        maximumLength: 9
        Accessible.name: "Сумма"
        // Enter does what the button does.
        onAccepted: if (topupButton.enabled) page.topup()
    }
    MethodPicker {
        width: parent.width
        visible: page.canPay && page.methods.length >= 2
        methods: visible ? page.methods : []
        chosen: page.chosenMethod
        onPicked: function (id) { page.chosenMethod = id }
    }
    // An amount out of bounds says so at once, beside a button that cannot be pressed.
    Problem {
        width: parent.width
        visible: page.canPay && text !== ""
        text: page.sumFits ? page.message : page.bounds
    }
    KitButton {
        id: topupButton
        width: parent.width
        visible: page.canPay
        enabled: !AppModel.buying && page.sumFits
        text: AppModel.buying ? "" : "Пополнить на " + ShopData.rub(page.sum)
        onClicked: page.topup()
        BusyIndicator { anchors.centerIn: parent; width: 22; height: 22; running: AppModel.buying; visible: running }
    }
    MutedText {
        width: parent.width
        visible: page.canPay
        horizontalAlignment: Text.AlignHCenter
        text: "Оплата на странице платёжной системы; деньги придут на баланс, обычно за несколько секунд."
    }
    MutedText {
        width: parent.width
        visible: !page.canPay
        text: "Пополнение сейчас недоступно. Попробуйте позже или пополните баланс в боте."
    }

    // Operations and payments.
    Row {
        spacing: 8
        Repeater {
            model: [["Операции", false], ["Платежи", true]]
            delegate: Button {
                id: tab
                required property var modelData
                readonly property bool chosen: page.paymentsTab === modelData[1]
                flat: true
                height: 36
                Accessible.name: modelData[0]
                Accessible.checked: chosen
                contentItem: Text {
                    text: tab.modelData[0]
                    textFormat: Text.PlainText
                    color: tab.chosen ? Theme.onPrimary : Theme.onSurface
                    font.family: Theme.bodyFamily
                    font.pixelSize: Theme.sp(14)
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle { radius: 18; color: tab.chosen ? Theme.accent : Tones.third }
                onClicked: page.paymentsTab = modelData[1]
            }
        }
    }
    // The tab's list: one card of rows under the page. Rows the service
    // sends again stay as they are ("Показать ещё" brings the same
    // operations with more after them), and only new ones are made.
    rows: paymentsTab ? balanceData.payments : balanceData.operations
    row: Item {
        id: line
        // An operation's fields or a payment's, by their names in the reply.
        required property var ts
        required property var kind
        required property var note
        required property var amount
        required property var title
        required property var status
        required property var status_text
        required property int index
        readonly property int count: page.paymentsTab ? balanceData.payments.count : balanceData.operations.count
        readonly property real amountValue: Number(amount) || 0
        readonly property string kindText: typeof kind === "string" ? kind : ""
        x: 16
        width: ListView.view.width - 32
        height: page.paymentsTab ? paymentRow.implicitHeight : operationRow.implicitHeight
        Item {
            anchors.fill: parent
            clip: true
            Rectangle {
                width: parent.width
                y: line.index === 0 ? 0 : -radius
                height: parent.height + (line.index === 0 ? 0 : radius) + (line.index === line.count - 1 ? 0 : radius)
                radius: Theme.cardRadius
                color: Theme.surfaceContainer
            }
        }
        Rectangle { visible: line.index > 0; x: page.paymentsTab ? 52 : 16; width: parent.width - x; height: 1; color: Theme.outlineVariant }
        // A payment: its receipt icon, title, when and state, the amount.
        RowItem {
            id: paymentRow
            visible: page.paymentsTab
            width: parent.width
            icon: "receipt_long"
            title: typeof line.title === "string" && line.title !== "" ? line.title : "Платёж"
            subtitle: page.when(line.ts) + " · " + (typeof line.status_text === "string" ? line.status_text : "")
            trailing: Text {
                text: ShopData.rub(line.amountValue)
                textFormat: Text.PlainText
                color: line.status === "paid" ? Theme.onSurface : Theme.onSurfaceVariant
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(15)
                font.weight: Font.Bold
            }
        }
        // An operation: no icon, a title of at most two lines, the signed amount.
        Item {
            id: operationRow
            visible: !page.paymentsTab
            width: parent.width
            implicitHeight: Math.max(operationTexts.implicitHeight, 20) + 22
            Column {
                id: operationTexts
                x: 16
                width: parent.width - 32 - operationAmount.width - 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    width: parent.width
                    text: typeof line.note === "string" && line.note !== "" ? line.note : line.kindText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: Theme.onSurface
                    font.family: Theme.bodyFamily
                    font.pixelSize: Theme.sp(15)
                    font.weight: Font.Medium
                }
                MutedText { width: parent.width; size: 13; text: page.when(line.ts) + " · " + line.kindText }
            }
            Text {
                id: operationAmount
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: line.amountValue > 0 ? "+" + ShopData.rub(line.amountValue)
                      : line.amountValue < 0 ? "\u2212" + ShopData.rub(-line.amountValue) : "—"
                textFormat: Text.PlainText
                color: line.amountValue > 0 ? Theme.tertiary : Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(15)
                font.weight: Font.DemiBold
            }
        }
    }
    footer: [
        KitButton {
            kind: "text"
            visible: !page.paymentsTab && page.pageData !== null && page.pageData.more === true
            text: "Показать ещё"
            onClicked: { page.historySize += 30; page.loadData() }
        },
        MutedText { width: parent.width; visible: !page.paymentsTab && balanceData.operations.count === 0; text: "Операций пока не было." },
        MutedText { width: parent.width; visible: page.paymentsTab && balanceData.payments.count === 0; text: "Платежей пока не было." }
    ]
}
