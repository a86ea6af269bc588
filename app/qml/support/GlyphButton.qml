import QtQuick
import QtQuick.Controls
import Kolv

// A kit button with an icon before its text; while busy, a small spinner
// takes the icon's place.
KitButton {
    id: button
    property string glyph
    property bool busy: false
    implicitWidth: leftPadding + rightPadding + natural.advanceWidth + 28
    // A long text in large type wraps; the button grows with it.
    implicitHeight: Math.max(kind === "text" ? 40 : Theme.buttonHeight, inner.height + 16)
    TextMetrics { id: natural; font: button.font; text: button.text }
    contentItem: Item {
        implicitWidth: natural.advanceWidth + 28
        implicitHeight: inner.implicitHeight
        opacity: button.enabled ? 1 : 0.45
        Row {
            id: inner
            anchors.centerIn: parent
            spacing: 8
            BusyIndicator {
                visible: button.busy
                running: visible
                width: 18; height: 18; padding: 0
                anchors.verticalCenter: parent.verticalCenter
            }
            Icon {
                visible: !button.busy && button.glyph !== ""
                name: button.glyph
                size: 20
                color: button.ink
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(Math.ceil(natural.advanceWidth) + 1, inner.parent.width - 28)
                wrapMode: Text.Wrap
                text: button.text
                font: button.font
                color: button.ink
                textFormat: Text.PlainText
            }
        }
    }
}
