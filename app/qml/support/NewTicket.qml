import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// The new-ticket form: topic, subscription, the message and the choice to
// attach the diagnostics report. What the person wrote stays until the
// service has taken it.
Item {
    id: form
    property var info: ({})
    property Item owner: null
    property var topic: null
    property var sub: null
    property var error: null
    property bool attach: true
    property bool sending: false
    property string progress: ""
    property int asking: 0
    property int topInset: 0
    readonly property var topics: info && Array.isArray(info.topics)
        ? info.topics.filter(t => Array.isArray(t) && t.length >= 2).map(t => ({ code: String(t[0]), title: String(t[1]) })) : []
    readonly property var subs: info && Array.isArray(info.subs)
        ? info.subs.filter(s => s !== null && typeof s === "object" && !Array.isArray(s)) : []
    readonly property int textMax: SupportText.textMax(info)

    Component.onCompleted: {
        if (owner && owner.info) info = owner.info
        Qt.callLater(() => form.topInset = Pages.insetOf(form))
        const current = AppModel.sub ? AppModel.sub.uuid : null
        for (const s of subs)
            if (current !== null && s.uuid === current) sub = current
    }
    // The form's request; its reply is never made into script objects.
    SupportData {
        id: request
        onAnswered: function (asked, replied, taken, problem) { form.answered(asked, replied, problem) }
    }

    function send() {
        sending = true
        error = null
        progress = attach ? "Собираем отчёт…" : "Отправляем…"
        asking = request.create(topic === null ? "" : topic, sub === null ? "" : sub, message.text, attach)
    }
    Connections {
        target: AppModel
        function onSupportSending(asked) { if (asked === form.asking) form.progress = "Отправляем…" }
    }
    function answered(asked, replied, problem) {
        if (asked !== form.asking) return
        form.asking = 0
        if (replied && problem === null) {
            const o = form.owner
            const s = Pages.stackOf(form)
            if (s) s.pop()
            if (o) o.closed(true)
            return
        }
        form.sending = false
        form.error = problem
    }

    PageTitle {
        id: head
        x: 16
        y: form.topInset
        width: form.width - 32
        title: "Новое обращение"
        back: true
        onBackClicked: { const s = Pages.stackOf(form); if (s) s.pop() }
    }

    // As wide as the page, so its scroll bar lies in the margin beside the
    // cards and the message's counter, not over them.
    Flickable {
        id: flick
        y: head.y + head.height
        width: form.width
        height: form.height - y
        contentHeight: column.implicitHeight + 24
        clip: true
        ScrollBar.vertical: KitScrollBar {}
        Column {
            id: column
            x: 16
            width: flick.width - 32
            Caption { text: "Тема"; width: parent.width }
            AppCard {
                width: parent.width
                padding: 0
                height: topicRows.height
                Column {
                    id: topicRows
                    width: parent.width
                    Repeater {
                        // A choice among a few topics: the first of a longer list.
                        id: topicList
                        model: form.topics.slice(0, Kit.choices)
                        delegate: SupportChoice {
                            required property var modelData
                            required property int index
                            title: modelData.title
                            on: form.topic === modelData.code
                            first: index === 0
                            last: index === topicList.count - 1
                            active: !form.sending
                            onChosen: form.topic = modelData.code
                        }
                    }
                }
            }
            Item { width: 1; height: 22; visible: form.subs.length > 0 }
            Caption { text: "Подписка"; width: parent.width; visible: form.subs.length > 0 }
            AppCard {
                width: parent.width
                visible: form.subs.length > 0
                padding: 0
                height: subRows.height
                Column {
                    id: subRows
                    width: parent.width
                    LazyRows {
                        width: parent.width
                        divided: false
                        spacing: 0
                        last: false
                        model: form.subs
                        delegate: SupportChoice {
                            required property var modelData
                            required property int index
                            title: modelData.name === undefined || modelData.name === null ? "" : String(modelData.name)
                            subtitle: modelData.state === undefined || modelData.state === null ? "" : String(modelData.state)
                            on: form.sub !== null && modelData.uuid === form.sub
                            first: index === 0
                            active: !form.sending
                            onChosen: form.sub = modelData.uuid
                        }
                    }
                    SupportChoice {
                        title: "Вопрос не о подписке"
                        on: form.sub === null
                        last: true
                        active: !form.sending
                        onChosen: form.sub = null
                    }
                }
            }
            Item { width: 1; height: 22 }
            Caption { text: "Сообщение"; width: parent.width }
            BoundedArea {
                id: message
                width: parent.width
                limit: form.textMax
                counter: true
                minLines: 5
                maxLines: 12
                placeholder: "Что случилось и когда: какая локация, Wi‑Fi или мобильный интернет, что пишет приложение"
                enabled: !form.sending
            }
            Item { width: 1; height: 12 }
            ReportBox {
                width: parent.width
                value: form.attach
                active: !form.sending
                onFlipped: (v) => form.attach = v
            }
            Item { width: 1; height: 12; visible: form.error !== null }
            Problem {
                width: parent.width
                center: true
                visible: form.error !== null
                text: form.error === null ? "" : form.error
            }
            Item { width: 1; height: 16 }
            GlyphButton {
                width: parent.width
                busy: form.sending
                enabled: !form.sending && form.topic !== null
                text: form.sending ? form.progress : form.topic === null ? "Выберите тему" : "Отправить"
                onClicked: form.send()
            }
        }
    }
}
