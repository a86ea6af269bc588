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
    property var info: ({})
    property int number: 0
    property Item owner: null
    property var error: null
    property bool attach: false
    property bool sending: false
    property int asking: 0
    property int topInset: 0
    // Reports shown, by message index, while the page lives.
    property var shown: ({})
    readonly property var ticket: {
        const list = info && Array.isArray(info.tickets) ? info.tickets : []
        for (const t of list)
            if (t !== null && typeof t === "object" && !Array.isArray(t) && Number(t.id) === page.number) return t
        return null
    }
    // The messages as rows read where they stand: a thread of thousands
    // is not copied whole for the view.
    ReplyRows {
        id: msgs
        source: page.ticket && Array.isArray(page.ticket.msgs) ? page.ticket.msgs : []
    }
    readonly property int textMax: SupportText.textMax(info)
    readonly property bool canSend: !sending && field.text.trim() !== ""

    Component.onCompleted: {
        if (owner && owner.info) info = owner.info
        Qt.callLater(() => page.topInset = Pages.insetOf(page))
        Qt.callLater(() => thread.positionViewAtEnd())
    }
    Component.onDestruction: {
        if (asking) AppModel.supportDrop(asking)
        if (owner) owner.closed(false)
    }

    function send() {
        sending = true
        error = null
        asking = AppModel.supportReply(number, field.text, attach)
    }
    Connections {
        target: AppModel
        function onSupportAnswered(asked, reply, problem) {
            if (asked !== page.asking) return
            page.asking = 0
            page.sending = false
            if (reply !== null && Array.isArray(reply.tickets)) {
                page.info = reply
                Qt.callLater(() => thread.positionViewAtEnd())
            }
            page.error = problem
            if (reply !== null && problem === null) {
                field.text = ""
                page.attach = false
            }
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

    ListView {
        id: thread
        visible: page.ticket !== null
        x: 16
        y: head.y + head.height
        width: page.width - 32
        height: bar.y - y
        clip: true
        model: msgs
        reuseItems: true
        ScrollBar.vertical: KitScrollBar {}
        header: MutedText {
            width: thread.width
            leftPadding: 4
            bottomPadding: 12
            text: page.ticket === null ? "" : SupportText.header(page.ticket)
        }
        footer: Item { width: 1; height: 8 }
        delegate: Bubble {
            required property var entry
            required property int index
            width: thread.width
            widest: 0.82 * thread.width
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
                }
                RoundButton {
                    id: sendButton
                    anchors.bottom: parent.bottom
                    width: 48; height: 48
                    enabled: page.canSend
                    Accessible.name: "Отправить"
                    ToolTip.visible: hovered
                    ToolTip.delay: Theme.tooltipDelay
                    ToolTip.text: "Отправить"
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
