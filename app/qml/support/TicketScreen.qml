import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// One ticket's conversation, message by message, and a message to add, with
// or without the report. It draws from its owner's list reply and from the
// reply to each of the person's messages; it fetches nothing else.
// Only the messages in view are made and read (a list view over a row model
// of the messages).
Item {
    id: page
    // The reply's fields but its tickets.
    readonly property var info: thread.info
    property int number: 0
    property SupportScreen owner: null
    property var error: null
    property bool attach: false
    property bool sending: false
    property int asking: 0
    property int topInset: 0
    // Reports shown, by message index, while the page lives.
    property var shown: ({})
    // The replies stay parsed in C++ and the messages are rows read where
    // they stand: a thread of thousands is never made into script objects
    // whole. A reply without the tickets keeps the thread as it was.
    readonly property SupportData thread: SupportData {
        listsOnly: true
        number: page.number
        onAnswered: function (asked, replied, taken, problem) { page.answered(asked, replied, taken, problem) }
    }
    // The ticket with its last message, or null.
    readonly property var ticket: thread.ticket
    readonly property int textMax: SupportText.textMax(info)
    readonly property bool canSend: !sending && field.text.trim() !== ""

    Component.onCompleted: {
        if (owner && owner.support) thread.follow(owner.support)
        Qt.callLater(() => page.topInset = Pages.insetOf(page))
        Qt.callLater(() => messages.positionViewAtEnd())
    }
    Component.onDestruction: if (owner) owner.closed(false)

    function send() {
        sending = true
        error = null
        asking = thread.reply(number, field.text, attach)
    }
    // The thread has taken a reply with the tickets already.
    function answered(asked, replied, taken, problem) {
        if (asked !== page.asking) return
        page.asking = 0
        page.sending = false
        if (taken) Qt.callLater(() => messages.positionViewAtEnd())
        page.error = problem
        if (replied && problem === null) {
            field.text = ""
            page.attach = false
        }
    }

    PageTitle {
        id: head
        x: 16
        y: page.topInset
        width: page.width - 32
        title: "Обращение №" + page.number
        back: true
        onBackClicked: { const s = Pages.stackOf(page); if (s) s.pop() }
    }

    MutedText {
        visible: page.ticket === null
        anchors.centerIn: parent
        text: "Обращение не найдено."
    }

    // Out into the page's right margin, so its scroll bar lies beside the
    // bubbles, not over them.
    ListView {
        id: messages
        visible: page.ticket !== null
        x: 16
        y: head.y + head.height
        width: page.width - 16
        height: bar.y - y
        clip: true
        model: page.thread.messages
        reuseItems: true
        // The bubbles' column, without the margin.
        readonly property real column: width - 16
        ScrollBar.vertical: KitScrollBar {}
        header: MutedText {
            width: messages.column
            leftPadding: 4
            bottomPadding: 12
            text: page.ticket === null ? "" : SupportText.header(page.ticket)
        }
        footer: Item { width: 1; height: 8 }
        delegate: Bubble {
            required property var entry
            required property int index
            width: messages.column
            widest: 0.82 * messages.column
            message: entry
            reportShown: page.shown[index] === true
            onReportFlipped: {
                const next = Object.assign({}, page.shown)
                next[index] = !(page.shown[index] === true)
                page.shown = next
            }
        }
    }

    Rectangle {
        id: bar
        visible: page.ticket !== null
        width: page.width
        y: page.height - height
        height: barColumn.implicitHeight + 24
        color: Theme.surfaceContainerHigh
        radius: Theme.cardRadius
        Column {
            id: barColumn
            x: 16
            y: 12
            width: parent.width - 32
            spacing: 8
            Problem {
                width: parent.width
                visible: page.error !== null
                text: page.error === null ? "" : page.error
            }
            Row {
                width: parent.width
                spacing: 8
                BoundedArea {
                    id: field
                    width: parent.width - sendButton.width - 8
                    limit: page.textMax
                    minLines: 1
                    maxLines: 6
                    placeholder: "Дописать в обращение"
                    enabled: !page.sending
                    onSubmitted: if (page.canSend) page.send()
                }
                RoundButton {
                    id: sendButton
                    anchors.bottom: parent.bottom
                    width: 48; height: 48
                    enabled: page.canSend
                    Accessible.name: "Отправить"
                    Tip {
                        visible: sendButton.hovered
                        text: "Отправить"
                    }
                    onClicked: page.send()
                    background: Rectangle {
                        radius: 24
                        color: Theme.accent
                        opacity: sendButton.enabled ? 1 : 0.45
                    }
                    contentItem: Item {
                        Icon {
                            anchors.centerIn: parent
                            visible: !page.sending
                            name: "send"
                            size: 22
                            color: Theme.accentText
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            visible: page.sending
                            running: visible
                            width: 22; height: 22; padding: 0
                        }
                    }
                }
            }
            Item {
                width: parent.width
                height: attachRow.implicitHeight
                Accessible.role: Accessible.CheckBox
                Accessible.name: "Приложить отчёт диагностики"
                Accessible.checkable: true
                Accessible.checked: page.attach
                Accessible.onPressAction: if (!page.sending) page.attach = !page.attach
                // The keys press it as a click does.
                activeFocusOnTab: true
                Keys.onReturnPressed: (event) => { if (activeFocus) { if (!page.sending) page.attach = !page.attach } else event.accepted = false }
                Keys.onEnterPressed: (event) => { if (activeFocus) { if (!page.sending) page.attach = !page.attach } else event.accepted = false }
                Keys.onSpacePressed: (event) => { if (activeFocus) { if (!page.sending) page.attach = !page.attach } else event.accepted = false }
                Row {
                    id: attachRow
                    spacing: 10
                    CheckMark { on: page.attach; anchors.verticalCenter: parent.verticalCenter }
                    MutedText { text: "Приложить отчёт диагностики"; anchors.verticalCenter: parent.verticalCenter }
                }
                TapHandler { enabled: !page.sending; onTapped: page.attach = !page.attach }
            }
        }
    }
}
