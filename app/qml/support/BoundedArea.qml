import QtQuick
import QtQuick.Controls
import Kolv

// A text area that never holds more than limit characters: whatever goes
// past it (typing, a paste, an input method's commit) is cut from the end of
// what just came in, before anyone reads the text. With counter, the length
// shows under it.
Column {
    id: box
    property int limit: 3000
    property bool counter: false
    property alias text: area.text
    property string placeholder
    property int minLines: 1
    property int maxLines: 6
    property alias area: area
    readonly property int length: area.text.length
    // Ctrl+Enter in the area; Enter alone starts a new line.
    signal submitted()
    spacing: 4

    ScrollView {
        id: scroll
        width: box.width
        readonly property real line: area.font.pixelSize * 1.3
        height: Math.min(Math.max(area.implicitHeight, box.minLines * line + area.topPadding + area.bottomPadding),
                         box.maxLines * line + area.topPadding + area.bottomPadding)
        ScrollBar.vertical: KitScrollBar {}
        TextArea {
            id: area
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            selectByMouse: true
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.sp(15)
            color: Theme.onSurface
            placeholderTextColor: Theme.mutedColor
            leftPadding: 14
            rightPadding: 14
            topPadding: 12
            bottomPadding: 12
            Accessible.name: box.placeholder
            Keys.onPressed: (event) => {
                const enter = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                if (enter && (event.modifiers & ~Qt.KeypadModifier) === Qt.ControlModifier) {
                    event.accepted = true
                    box.submitted()
                }
            }
            // The hint wraps, as a long one must; the style's own would be cut.
            MutedText {
                x: area.leftPadding
                y: area.topPadding
                width: area.width - area.leftPadding - area.rightPadding
                visible: area.length === 0 && area.preeditText === ""
                text: box.placeholder
                size: 15
                // The area's own line spacing, so the hint lies where typing goes.
                lineHeightMode: Text.ProportionalHeight
                lineHeight: 1.0
            }
            background: Rectangle {
                radius: Theme.fieldRadius
                color: Theme.surfaceContainerHighest
                border.width: area.activeFocus ? 1.5 : 0
                border.color: Theme.accent
            }
            onTextChanged: {
                const over = text.length - box.limit
                if (over <= 0) return
                const end = cursorPosition
                let start = end - over
                if (start < 0 || end > text.length) {
                    remove(box.limit, text.length)
                    return
                }
                // Never half of a character written as two code units.
                const c = text.charCodeAt(start)
                if (start > 0 && c >= 0xDC00 && c <= 0xDFFF) start -= 1
                remove(start, end)
            }
        }
    }
    Text {
        visible: box.counter
        width: box.width
        horizontalAlignment: Text.AlignRight
        rightPadding: 8
        text: box.length + "/" + box.limit
        textFormat: Text.PlainText
        color: box.length >= box.limit ? Theme.error : Theme.mutedColor
        font.family: Theme.bodyFamily
        font.pixelSize: Theme.sp(12)
        Accessible.name: text
    }
}
