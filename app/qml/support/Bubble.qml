import QtQuick
import Kolv

// One message of a thread: staff on the left, the person's own on the
// right; the text selectable, the screenshots line, and the attached report
// folded under its own line.
Item {
    id: bubble
    property var message: ({})
    property real widest: 400
    property bool reportShown: false
    signal reportFlipped()
    readonly property bool staff: message.who === "staff"
    readonly property var parts: SupportText.split(message)
    readonly property string filesLine: SupportText.files(message.files)
    readonly property real inner: Math.min(widest - 28,
        Math.max(head.implicitWidth, body.visible ? natural.implicitWidth : 0,
                 files.visible ? naturalFiles.implicitWidth : 0, parts.hasReport ? toggle.implicitWidth : 0,
                 reportShown ? Math.min(naturalReport.implicitWidth, widest) : 0))
    width: parent ? parent.width : widest
    height: card.height + 10

    // The texts' own widths, measured apart: the wrapped fields' width comes
    // from them, so the fields themselves cannot say it.
    Text {
        id: natural
        visible: false
        text: bubble.parts.text
        textFormat: Text.PlainText
        font: body.font
    }
    Text {
        id: naturalFiles
        visible: false
        text: bubble.filesLine
        textFormat: Text.PlainText
        font: files.font
    }
    Text {
        id: naturalReport
        visible: false
        text: bubble.reportShown ? bubble.parts.report : ""
        textFormat: Text.PlainText
        font: report.font
    }

    Rectangle {
        id: card
        x: bubble.staff ? 0 : bubble.width - width
        width: bubble.inner + 28
        height: column.implicitHeight + 24
        radius: 16
        antialiasing: true
        color: bubble.staff ? Theme.surfaceContainerHigh : Qt.alpha(Theme.accent, 0.22)
        Column {
            id: column
            x: 14
            y: 12
            width: bubble.inner
            spacing: 6
            MutedText {
                id: head
                size: 12
                width: Math.min(implicitWidth, parent.width)
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                text: (bubble.staff ? "Поддержка KOLV VPN" : "Вы") + " · " + SupportText.when(bubble.message.ts)
            }
            TextEdit {
                id: body
                visible: text !== ""
                width: parent.width
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: bubble.parts.text
                color: Theme.onSurface
                selectionColor: Qt.alpha(Theme.accent, 0.5)
                selectedTextColor: Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(15)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            MutedText {
                id: files
                visible: text !== ""
                size: 13
                width: parent.width
                text: bubble.filesLine
            }
            Item {
                id: toggle
                visible: bubble.parts.hasReport
                width: parent.width
                implicitWidth: flip.width + 4 + label.implicitWidth
                height: Math.max(flip.height, label.implicitHeight)
                Accessible.role: Accessible.Button
                Accessible.name: "Отчёт диагностики"
                Accessible.onPressAction: bubble.reportFlipped()
                // The keys press it as a click does.
                activeFocusOnTab: true
                Keys.onReturnPressed: (event) => { if (activeFocus) { bubble.reportFlipped() } else event.accepted = false }
                Keys.onEnterPressed: (event) => { if (activeFocus) { bubble.reportFlipped() } else event.accepted = false }
                Keys.onSpacePressed: (event) => { if (activeFocus) { bubble.reportFlipped() } else event.accepted = false }
                Icon {
                    id: flip
                    name: bubble.reportShown ? "expand_less" : "expand_more"
                    size: 18
                    color: Theme.mutedColor
                    anchors.verticalCenter: parent.verticalCenter
                }
                MutedText {
                    id: label
                    x: flip.width + 4
                    anchors.verticalCenter: parent.verticalCenter
                    size: 13
                    font.weight: Font.DemiBold
                    wrapMode: Text.NoWrap
                    text: "Отчёт диагностики"
                }
                HoverHandler { cursorShape: Qt.PointingHandCursor }
                TapHandler { onTapped: bubble.reportFlipped() }
            }
            TextEdit {
                id: report
                visible: bubble.reportShown && bubble.parts.hasReport
                width: parent.width
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: bubble.parts.report
                color: Theme.mutedColor
                selectionColor: Qt.alpha(Theme.accent, 0.5)
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(13)
                Accessible.role: Accessible.StaticText
                Accessible.name: visible ? text : ""
            }
        }
    }
}
