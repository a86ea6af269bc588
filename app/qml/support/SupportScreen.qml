import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// The support page: the person's tickets, a new one, and the chat in
// Telegram. It loads the list when it opens, after a thread or the form
// closes and on request; it never polls. A ticket request ("new" or a
// number) is acted on once, at the first load that succeeds.
Item {
    id: page
    objectName: "supportScreen"
    // The ticket request, or null.
    property var ask: null
    // The last list's reply but its tickets, or null.
    readonly property var info: support.info
    property var error: null
    property bool handled: false
    property int loading: 0
    property int topInset: 0
    // The reply stays parsed in C++ and the tickets are rows read where they
    // stand: a list of thousands is never made into script objects whole.
    readonly property SupportData support: SupportData {
        onAnswered: function (asked, replied, taken, message) { page.answered(asked, replied, message) }
    }
    readonly property ReplyRows ticketRows: support.tickets

    function load() {
        loading = support.list()
    }
    // The thread and the form take this page's data from their owner as
    // they start, shared in C++, not copied.
    function open(id) {
        Pages.openOver(page, Qt.resolvedUrl("TicketScreen.qml"), { number: id, owner: page })
    }
    function newTicket() {
        Pages.openOver(page, Qt.resolvedUrl("NewTicket.qml"), { owner: page })
    }
    // Called by the thread and the form as they close.
    function closed(sent) {
        if (sent) snack.show("Обращение отправлено. Ответ придёт сюда, а также в Telegram или на почту.")
        load()
    }

    Component.onCompleted: {
        Qt.callLater(() => page.topInset = Pages.insetOf(page))
        Qt.callLater(load)
    }
    // The data has taken the reply already.
    function answered(asked, replied, message) {
        if (asked !== page.loading) return
        page.loading = 0
        if (!replied) {
            page.error = message
            return
        }
        page.error = null
        if (page.handled || page.ask === null || page.ask === undefined) return
        page.handled = true
        if (page.ask === "new") page.newTicket()
        else page.open(/^\d+$/.test(page.ask) ? parseInt(page.ask, 10) : 0)
    }

    PageTitle {
        id: head
        x: 16
        y: page.topInset
        width: page.width - 32
        title: "Поддержка"
        back: true
        onBackClicked: { const s = Pages.stackOf(page); if (s) s.pop() }
        RefreshActions {}
    }

    // Without data: the spinner, or the problem with a way to try again.
    Column {
        visible: page.info === null
        anchors.centerIn: parent
        width: page.width - 64
        spacing: 16
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: page.error === null
            running: visible
        }
        Problem {
            width: parent.width
            center: true
            visible: page.error !== null
            text: page.error === null ? "" : page.error
        }
        KitButton {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: page.error !== null
            kind: "outlined"
            text: "Попробовать ещё раз"
            onClicked: { page.error = null; page.load() }
        }
    }

    Refreshable {
        id: refresher
        visible: page.info !== null
        x: 16
        y: head.y + head.height
        width: page.width - 32
        height: page.height - y
        action: function () { page.load() }
        pending: page.loading !== 0 && page.info !== null
        // Out into the page's right margin, so its scroll bar lies beside
        // the cards, not over them.
        Flickable {
            id: flick
            anchors.fill: parent
            anchors.rightMargin: -16
            contentHeight: column.implicitHeight + 24
            clip: true
            ScrollBar.vertical: KitScrollBar {}
            Column {
                id: column
                width: flick.width - 16
                spacing: 0
                GlyphButton {
                    width: parent.width
                    glyph: "edit"
                    text: "Новое обращение"
                    onClicked: page.newTicket()
                }
                Item { width: 1; height: 12 }
                MutedText {
                    width: parent.width
                    leftPadding: 4
                    rightPadding: 4
                    text: "Отвечаем обычно в течение нескольких часов. Ответ придёт сюда, а также в Telegram или на почту, если они привязаны к аккаунту."
                }
                Item { width: 1; height: 22; visible: page.ticketRows.count > 0 }
                Caption { text: "Ваши обращения"; width: parent.width; visible: page.ticketRows.count > 0 }
                AppCard {
                    width: parent.width
                    visible: page.ticketRows.count > 0
                    padding: 0
                    height: list.height
                    Column {
                        id: list
                        width: parent.width
                        LazyRows {
                            width: list.width
                            divided: false
                            spacing: 0
                            model: page.ticketRows
                            delegate: Column {
                                id: ticketItem
                                required property var entry
                                required property int index
                                readonly property var modelData: entry
                                width: list.width
                                Rectangle {
                                    visible: ticketItem.index > 0
                                    x: 16
                                    width: parent.width - 16
                                    height: 1
                                    color: Theme.outlineVariant
                                }
                                TicketRow {
                                    width: parent.width
                                    ticket: ticketItem.modelData
                                    first: ticketItem.index === 0
                                    last: ticketItem.index === page.ticketRows.count - 1
                                    onTapped: page.open(ticketItem.modelData.id)
                                }
                            }
                        }
                    }
                }
                Item { width: 1; height: 16 }
                GlyphButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, parent.width)
                    kind: "text"
                    glyph: "send"
                    text: "Срочно? Напишите нам в Telegram"
                    onClicked: AppModel.launch(AppModel.supportUrl)
                }
            }
        }
    }

    SupportSnack { id: snack }
}
