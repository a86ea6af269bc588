import QtQuick
import QtQuick.Layouts
import Kolv

// A card that offers one action: badge with icon, title with an optional
// pill, text, and a button when there is a label.
AppCard {
    id: offer
    property string icon
    property string title
    property string text
    property bool done: false
    property string pill
    property string label
    property var buttonAction: null
    property bool soft: false

    readonly property color markColor: done ? Theme.tertiary
        : (Theme.dark ? Theme.accent : Tones.warn)
    readonly property color badgeColor: Qt.alpha(done ? Theme.tertiary : Theme.accent,
                                                 Theme.dark ? 0.16 : 0.22)
    name: title
    implicitHeight: body.implicitHeight + 32

    RowLayout {
        id: body
        width: parent.width
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 12
            color: offer.badgeColor
            Icon { anchors.centerIn: parent; name: offer.icon; size: 22; color: offer.markColor }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            // The title's first line is centred on the badge and the pill
            // on that line, however many lines a long title or large text
            // takes.
            Item {
                id: head
                Layout.fillWidth: true
                readonly property real lineHeight: heading.lineHeight
                implicitHeight: Math.max(40, heading.y + heading.implicitHeight)
                HeadText {
                    id: heading
                    y: Math.max(0, (40 - head.lineHeight) / 2)
                    width: head.width - (tag.visible ? tag.width + 10 : 0)
                    text: offer.title
                    size: 16
                }
                Pill {
                    id: tag
                    visible: offer.pill !== ""
                    text: offer.pill
                    anchors.right: parent.right
                    y: heading.y + (head.lineHeight - height) / 2
                }
            }
            MutedText {
                Layout.fillWidth: true
                Layout.topMargin: 2
                text: offer.text
                size: 14
            }
            KitButton {
                visible: offer.label !== ""
                Layout.topMargin: 12
                Layout.alignment: Qt.AlignLeft
                text: offer.label
                kind: offer.soft ? "soft" : "filled"
                compact: true
                enabled: typeof offer.buttonAction === "function"
                onClicked: offer.buttonAction()
            }
        }
    }
}
