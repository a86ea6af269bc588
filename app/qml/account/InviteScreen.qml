import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// The page "Пригласить и подарить": the invitation link with its terms, the
// level and earnings, the partner cabinet; gift codes for a chosen length
// paid from the balance, and the codes bought.
Refreshable {
    id: page
    property int topInset: 0
    readonly property bool wide: column.width - 32 >= 330 * Theme.textFactor
    action: function () { invite.load() }

    InvitePage {
        id: invite
        onGiftReady: (gift, fresh) => page.showGift(gift, fresh)
        // Paid from the balance: the new code's dialog stands for the outcome.
        onBought: page.payState.close()
        // Only a text the desktop took is said to be copied.
        onShared: (ok) => { if (ok) snack.show("Текст скопирован: вставьте его в сообщение") }
    }
    Component.onCompleted: {
        Qt.callLater(invite.load)
        Qt.callLater(() => page.topInset = Pages.insetOf(page))
    }
    Clip { id: clip }

    function copy(text, said) { clip.put(text); snack.show(said) }
    function share(text) { invite.share(text) }
    function showGift(gift, fresh) {
        giftDialog.gift = gift
        giftDialog.heading = fresh ? "Подарочный код готов" : "Подарочный код"
        giftDialog.open()
    }

    AccountDialog {
        id: question
        buttons: [
            KitButton { kind: "text"; text: "Отмена"; onClicked: question.reject() },
            KitButton { kind: "text"; text: "Купить"; onClicked: question.accept() }
        ]
        onAccepted: page.payState.begin(() => invite.gift())
    }

    AccountDialog {
        id: giftDialog
        property var gift: ({})
        TextEdit {
            width: parent.width
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            horizontalAlignment: TextEdit.AlignHCenter
            text: giftDialog.gift.code || ""
            color: Theme.onSurface
            font.family: Theme.headFamily
            font.weight: Font.Black
            font.letterSpacing: 1
            font.pixelSize: Math.min(Theme.sp(22), parent.width / Math.max(1, text.length) * 1.6)
            Accessible.name: "Код"
        }
        MutedText {
            width: parent.width
            size: 14
            text: invite.giftHint(giftDialog.gift)
        }
        buttons: [
            // The dialog shows the code: its button copies that code.
            KitButton { kind: "text"; text: "Копировать"; enabled: (giftDialog.gift.code || "") !== ""; onClicked: page.copy(giftDialog.gift.code, "Код скопирован") },
            KitButton { kind: "text"; text: "Поделиться"; onClicked: { giftDialog.close(); page.share(invite.giftText(giftDialog.gift)) } }
        ]
    }

    PageTitle {
        id: head
        x: 16
        y: page.topInset
        width: page.width - 32
        title: "Пригласить и подарить"
        back: true
        onBackClicked: { const s = Pages.stackOf(page); if (s) s.pop() }
        RefreshActions {}
    }

    // While a top-up's order waits or a purchase has its outcome, the
    // payment views stand in for the page's column.
    readonly property PayState payState: PayState {}
    readonly property bool paying: payState.outcome !== "" || AppModel.order !== null
    function done() { payState.close(); invite.done() }
    PayResult {
        visible: page.payState.outcome !== ""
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
        visible: page.payState.outcome === "" && AppModel.order !== null
        x: 16
        y: head.y + head.height
        width: page.width - 32
        height: page.height - y
    }
    // A result left on screen is not shown again by the next page that pays.
    Component.onDestruction: payState.close(true)

    Flickable {
        id: flick
        visible: !page.paying
        anchors.fill: parent
        anchors.topMargin: head.y + head.height
        contentHeight: column.implicitHeight + 28
        clip: true
        ScrollBar.vertical: KitScrollBar {}

        Column {
            id: column
            x: 16
            width: flick.width - 32

            Item {
                visible: !invite.hasData
                width: parent.width
                height: Math.max(200, flick.height - 80)
                BusyIndicator { anchors.centerIn: parent; running: visible; visible: invite.loadError === null }
                Column {
                    visible: invite.loadError !== null
                    anchors.centerIn: parent
                    width: parent.width
                    spacing: 16
                    Problem { width: parent.width; center: true; text: invite.loadError || "" }
                    KitButton { anchors.horizontalCenter: parent.horizontalCenter; kind: "outlined"; text: "Попробовать ещё раз"; onClicked: invite.load() }
                }
            }

            Column {
                visible: invite.hasData && !invite.partnerOff
                width: parent.width
                Caption { text: "Пригласить друга"; width: parent.width }
                AppCard {
                    width: parent.width
                    Column {
                        width: parent.width
                        spacing: 12
                        Text {
                            width: parent.width
                            text: invite.terms
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.onSurface
                            font.family: Theme.bodyFamily
                            font.pixelSize: Theme.sp(15)
                            lineHeight: 1.35
                            lineHeightMode: Text.ProportionalHeight
                        }
                        TextEdit {
                            width: parent.width
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            textFormat: TextEdit.PlainText
                            text: invite.site
                            color: Theme.onSurface
                            font.family: "monospace"
                            font.pixelSize: Theme.sp(14.5)
                            Accessible.name: "Ссылка"
                        }
                        Grid {
                            width: parent.width
                            columns: page.wide ? 2 : 1
                            columnSpacing: 10
                            rowSpacing: 8
                            KitButton {
                                id: shareButton
                                width: page.wide ? parent.width - copyButton.width - 10 : parent.width
                                height: Math.max(48, implicitHeight)
                                text: "Поделиться"
                                onClicked: page.share(invite.shareText)
                                contentItem: Item {
                                    implicitWidth: shareLine.implicitWidth
                                    implicitHeight: shareLine.implicitHeight
                                    Row {
                                        id: shareLine
                                        anchors.centerIn: parent
                                        spacing: 8
                                        Icon { name: "share"; size: 20; color: shareButton.ink; anchors.verticalCenter: parent.verticalCenter }
                                        Text {
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: shareButton.text
                                            font: shareButton.font
                                            color: shareButton.ink
                                            textFormat: Text.PlainText
                                        }
                                    }
                                }
                            }
                            KitButton {
                                id: copyButton
                                width: page.wide ? implicitWidth : parent.width
                                height: Math.max(48, implicitHeight)
                                kind: "outlined"
                                text: "Копировать"
                                onClicked: page.copy(invite.site, "Ссылка скопирована")
                            }
                        }
                    }
                }
                Item { width: 1; height: 10 }
                Rows {
                    width: parent.width
                    RowItem { icon: "military_tech"; title: invite.levelTitle; subtitle: invite.levelLine }
                    RowItem { icon: "payments"; title: invite.moneyTitle; subtitle: invite.moneyLine }
                    RowItem {
                        icon: "open_in_new"
                        title: "Кабинет партнёра"
                        subtitle: "Ссылки, статистика, вывод денег"
                        trailing: Icon { name: "open_in_new"; color: Theme.onSurfaceVariant }
                        action: function () { if (typeof AppModel.openCabinet === "function") AppModel.openCabinet("partner") }
                    }
                }
                Item { width: 1; height: 22 }
            }

            Column {
                visible: invite.hasData
                width: parent.width
                spacing: 0
                Caption { text: "Подарить подписку"; width: parent.width }
                MutedText {
                    width: parent.width
                    size: 13.5
                    leftPadding: 4
                    rightPadding: 4
                    bottomPadding: 10
                    text: invite.giftLead
                }
                Rows {
                    width: parent.width
                    visible: invite.options.length > 0
                    Repeater {
                        // A choice among a few lengths: the first of a longer list.
                        model: Array.from(invite.options).slice(0, Kit.choices)
                        // A choice row as the payment methods' rows are: the mark,
                        // the length and its price.
                        delegate: Item {
                            id: option
                            required property var modelData
                            property bool first: false
                            property bool last: false
                            width: parent ? parent.width : 0
                            height: Math.max(optionLine.implicitHeight, 22) + 26
                            Accessible.role: Accessible.RadioButton
                            Accessible.name: modelData.word
                            Accessible.checked: modelData.chosen
                            Accessible.onPressAction: invite.choose(modelData.months)
                            // The keys press it as a click does.
                            activeFocusOnTab: true
                            Keys.onReturnPressed: (event) => { if (activeFocus) { invite.choose(modelData.months) } else event.accepted = false }
                            Keys.onEnterPressed: (event) => { if (activeFocus) { invite.choose(modelData.months) } else event.accepted = false }
                            Keys.onSpacePressed: (event) => { if (activeFocus) { invite.choose(modelData.months) } else event.accepted = false }
                            Rectangle {
                                anchors.fill: parent
                                visible: optionHover.hovered || optionTap.pressed
                                radius: (option.first || option.last) ? Theme.cardRadius : 0
                                color: optionTap.pressed ? Theme.pressed : Theme.hover
                            }
                            HoverHandler { id: optionHover; cursorShape: Qt.PointingHandCursor }
                            TapHandler { id: optionTap; onTapped: invite.choose(option.modelData.months) }
                            Row {
                                id: optionLine
                                x: 16
                                width: parent.width - 32
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 14
                                ChoiceMark { id: optionMark; on: option.modelData.chosen; anchors.verticalCenter: parent.verticalCenter }
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: parent.width - optionMark.width - optionPrice.implicitWidth - 28
                                    text: option.modelData.word
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    color: Theme.onSurface
                                    font.family: Theme.bodyFamily
                                    font.pixelSize: Theme.sp(16)
                                    font.weight: Font.Medium
                                }
                                Text {
                                    id: optionPrice
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: ShopData.rub(option.modelData.price)
                                    textFormat: Text.PlainText
                                    color: Theme.onSurface
                                    font.family: Theme.bodyFamily
                                    font.pixelSize: Theme.sp(16)
                                    font.weight: Font.Bold
                                }
                            }
                        }
                    }
                }
                Item { visible: picker.visible; width: 1; height: 12 }
                MethodPicker {
                    id: picker
                    visible: invite.isShort && invite.methods.length >= 2
                    width: parent.width
                    methods: invite.methods
                    chosen: invite.chosenMethod
                    onPicked: (id) => invite.chooseMethod(id)
                }
                Item { width: 1; height: 12 }
                Problem {
                    visible: invite.giftError !== null
                    width: parent.width
                    center: true
                    bottomPadding: 8
                    text: invite.giftError || ""
                }
                KitButton {
                    id: buyButton
                    width: parent.width
                    enabled: !AppModel.buying && invite.options.length > 0
                    text: AppModel.buying ? "" : invite.buyLabel
                    Accessible.name: AppModel.buying ? "Секунду…" : invite.buyLabel
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        visible: AppModel.buying
                        running: visible
                    }
                    onClicked: {
                        if (invite.isShort) { page.payState.begin(() => invite.gift()); return }
                        question.heading = invite.confirmTitle()
                        question.text = invite.confirmText()
                        question.open()
                    }
                }
                MutedText {
                    visible: invite.isShort
                    width: parent.width
                    size: 13
                    topPadding: 8
                    horizontalAlignment: Text.AlignHCenter
                    text: "Деньги придут на баланс, потом нажмите «Подарить» ещё раз."
                }
                Column {
                    visible: invite.gifts.length > 0
                    width: parent.width
                    Item { width: 1; height: 22 }
                    Caption { text: "Ваши коды"; width: parent.width }
                    Rows {
                        width: parent.width
                        LazyRows {
                            model: invite.gifts
                            delegate: RowItem {
                                required property var modelData
                                icon: "card_giftcard"
                                title: modelData.title
                                subtitle: modelData.line
                                color: modelData.open ? Theme.onSurface : Theme.outline
                                action: modelData.open ? function () { page.showGift(modelData, false) } : null
                            }
                        }
                    }
                }
            }
        }
    }

    Snack { id: snack }
}
