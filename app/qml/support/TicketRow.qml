import QtQuick
import Kolv

// One ticket of the list: topic and status, the last message's preview, the
// number and time; a tap opens the thread.
Item {
    id: row
    property var ticket: ({})
    property bool first: false
    property bool last: false
    signal tapped()
    readonly property bool answered: ticket.status === "answered"
    implicitHeight: texts.implicitHeight + 24

    Accessible.role: Accessible.Button
    Accessible.name: topic.text
    Accessible.onPressAction: row.tapped()
    // The keys press it as a click does.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (activeFocus) { row.tapped() } else event.accepted = false }
    Keys.onEnterPressed: (event) => { if (activeFocus) { row.tapped() } else event.accepted = false }
    Keys.onSpacePressed: (event) => { if (activeFocus) { row.tapped() } else event.accepted = false }

    Item {
        anchors.fill: parent
        clip: true
        visible: tap.pressed || hover.hovered
        Rectangle {
            width: parent.width
            y: row.first ? 0 : -Theme.cardRadius
            height: parent.height + (row.first ? 0 : Theme.cardRadius) + (row.last ? 0 : Theme.cardRadius)
            radius: (row.first || row.last) ? Theme.cardRadius : 0
            antialiasing: true
            color: tap.pressed ? Theme.pressed : Theme.hover
        }
    }
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    TapHandler { id: tap; onTapped: row.tapped() }

    Column {
        id: texts
        x: 16
        y: 12
        width: chevron.x - 12 - x
        spacing: 4
        Item {
            width: parent.width
            height: Math.max(topic.implicitHeight, pill.implicitHeight)
            Text {
                id: topic
                width: parent.width - pill.width - 10
                text: row.ticket.topic_title === undefined || row.ticket.topic_title === null ? "Обращение" : String(row.ticket.topic_title)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(15)
                font.weight: Font.Medium
            }
            Pill {
                id: pill
                anchors.right: parent.right
                text: row.ticket.status_text === undefined || row.ticket.status_text === null ? "" : String(row.ticket.status_text)
                color: row.answered ? Theme.accent : Theme.surfaceContainerHighest
                textColor: row.answered ? Theme.accentText : Theme.mutedColor
            }
        }
        MutedText {
            width: parent.width
            text: SupportText.preview(row.ticket)
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        MutedText {
            width: parent.width
            size: 12
            text: SupportText.line(row.ticket)
        }
    }
    Icon {
        id: chevron
        name: "chevron_right"
        color: Theme.onSurfaceVariant
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
    }
}
