import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv
import "../shell/Pages.js" as Pages

// "Промокоды": a code to apply, and the account's codes with their states.
// One code is applied at a time; a reply after the page closed is dropped
// with the page.
Item {
    id: page
    property int topInset: 0
    property var applying: null      // the code being applied
    property var result: null        // {ok, message}
    property int ask: 0
    property string replaceCode: ""

    Component.onCompleted: {
        AppModel.loadPromos()
        if (topInset === 0) Qt.callLater(() => page.topInset = Pages.insetOf(page))
    }
    Connections {
        target: AppModel
        function onPromoApplied(asked, ok, message) {
            if (asked !== page.ask) return
            page.applying = null
            page.result = { ok: ok, message: message }
            if (ok) field.text = ""
        }
    }

    function waiting() {
        const list = AppModel.promos || []
        for (const p of list) if (p.state === "waiting") return p
        return null
    }
    function apply(text) {
        const code = text.trim().toUpperCase()
        if (code === "" || applying !== null) return
        field.focus = false
        const w = waiting()
        const wc = w && typeof w.code === "string" ? w.code : ""
        if (w && wc !== code) {
            replace.code = code
            replace.message = "Сейчас применён " + wc + " (" + (typeof w.title === "string" && w.title !== "" ? w.title : wc)
                + "). Скидки не складываются: новый промокод заменит его."
            replace.open()
            return
        }
        go(code)
    }
    function go(code) {
        applying = code
        result = null
        ask = AppModel.applyPromo(code)
    }

    ShopQuestion {
        id: replace
        property string code
        heading: "Заменить промокод?"
        no: "Отмена"
        yes: "Заменить"
        onAnswered: (yes) => { if (yes && page.applying === null) page.go(replace.code) }
    }

    PageTitle {
        id: head
        x: 16
        y: page.topInset
        width: page.width - 32
        title: "Промокоды"
        back: true
        onBackClicked: { const s = Pages.stackOf(page); if (s) s.pop() }
        RefreshActions {}
    }

    Refreshable {
        id: body
        anchors.top: head.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        action: function () { AppModel.loadPromos() }

        Flickable {
            anchors.fill: parent
            contentWidth: width
            contentHeight: column.implicitHeight + 32
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: KitScrollBar {}
            Column {
                id: column
                x: 16
                y: 4
                width: parent.width - 32
                spacing: 12
                AppCard {
                    width: parent.width
                    implicitHeight: codeColumn.implicitHeight + 2 * padding
                    name: "Есть промокод?"
                    Column {
                        id: codeColumn
                        width: parent.width
                        spacing: 12
                        HeadText { text: "Есть промокод?"; size: 17 }
                        RowLayout {
                            width: parent.width
                            spacing: 10
                            TextField {
                                id: field
                                Layout.fillWidth: true
                                placeholderText: "Код"
                                Accessible.name: "Код"
                                maximumLength: 32
                                inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
                                onTextEdited: {
                                    const clean = text.replace(/[^A-Za-z0-9_-]/g, "").toUpperCase()
                                    if (clean !== text) text = clean
                                }
                                onAccepted: page.apply(text)
                            }
                            KitButton {
                                id: applyButton
                                enabled: page.applying === null
                                readonly property bool spinning: page.applying !== null && field.text.trim().toUpperCase() === page.applying
                                text: "Применить"
                                contentItem: Item {
                                    implicitWidth: label.implicitWidth
                                    implicitHeight: label.implicitHeight
                                    Text {
                                        id: label
                                        anchors.centerIn: parent
                                        visible: !applyButton.spinning
                                        text: "Применить"
                                        font: applyButton.font
                                        color: Theme.onPrimary
                                        opacity: applyButton.enabled ? 1 : 0.45
                                    }
                                    BusyIndicator {
                                        anchors.centerIn: parent
                                        width: 22; height: 22
                                        visible: applyButton.spinning
                                        running: visible
                                    }
                                }
                                onClicked: page.apply(field.text)
                            }
                        }
                        Item {
                            width: parent.width
                            height: Math.max(hint.implicitHeight, okLine.implicitHeight, bad.implicitHeight)
                            MutedText {
                                id: hint
                                width: parent.width
                                opacity: page.result === null ? 1 : 0
                                Behavior on opacity { NumberAnimation { duration: Theme.animations ? 220 : 0 } }
                                visible: opacity > 0
                                text: "Код на скидку сработает при следующей покупке, код на дни сразу продлит подписку."
                            }
                            Row {
                                id: okLine
                                spacing: 8
                                opacity: page.result !== null && page.result.ok ? 1 : 0
                                Behavior on opacity { NumberAnimation { duration: Theme.animations ? 220 : 0 } }
                                visible: opacity > 0
                                Icon { name: "check_circle"; size: 20; color: Theme.tertiary }
                                Text {
                                    width: parent.parent.width - 28
                                    text: page.result !== null && page.result.ok ? page.result.message : ""
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    color: Theme.onSurface
                                    font.family: Theme.bodyFamily
                                    font.pixelSize: Theme.sp(14)
                                    Accessible.name: text
                                }
                            }
                            Problem {
                                id: bad
                                width: parent.width
                                opacity: page.result !== null && !page.result.ok ? 1 : 0
                                Behavior on opacity { NumberAnimation { duration: Theme.animations ? 220 : 0 } }
                                visible: opacity > 0
                                text: page.result !== null && !page.result.ok ? page.result.message : ""
                            }
                        }
                    }
                }
                Caption { text: "Мои промокоды" }
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: AppModel.promos === null && AppModel.promosError === null
                    running: visible
                }
                AppCard {
                    width: parent.width
                    visible: AppModel.promos === null && AppModel.promosError !== null
                    implicitHeight: errorText.implicitHeight + 2 * padding
                    Problem { id: errorText; width: parent.width; text: AppModel.promosError || "" }
                }
                Rows {
                    width: parent.width
                    visible: AppModel.promos !== null && AppModel.promos.length > 0
                    LazyRows {
                        model: AppModel.promos || []
                        delegate: PromoRow {
                            required property var modelData
                            promo: modelData
                            busy: page.applying !== null && page.applying === (typeof modelData.code === "string" ? modelData.code : "")
                            anyBusy: page.applying !== null
                            onApply: (code) => page.apply(code)
                        }
                    }
                }
                AppCard {
                    width: parent.width
                    visible: AppModel.promos !== null && AppModel.promos.length === 0
                    implicitHeight: emptyText.implicitHeight + 2 * padding
                    MutedText {
                        id: emptyText
                        width: parent.width
                        text: "Промокодов пока нет. Здесь появятся коды, которые вы применили, и личные скидки от KOLV."
                    }
                }
            }
        }
    }
}
