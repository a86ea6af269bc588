import QtQuick
import QtQuick.Controls
import Kolv

// The card of a word from the service: icon, title, a text folded to three
// lines that unfolds on a tap, an optional action button and a close button.
AppCard {
    id: card
    property string icon: "campaign"
    property string title
    property string text
    property string actionLabel
    property bool unfolded: false
    signal closed()
    signal acted()

    color: Theme.soft
    padding: 0
    name: title

    Column {
        x: 16
        width: card.width - 16 - 4
        topPadding: 4
        bottomPadding: 12

        Row {
            width: parent.width
            spacing: 10
            Icon {
                name: card.icon
                size: 20
                anchors.verticalCenter: parent.verticalCenter
            }
            HeadText {
                width: parent.width - 20 - 10 - closeButton.width - 10
                anchors.verticalCenter: parent.verticalCenter
                size: 16
                weight: Font.DemiBold
                text: card.title
                maximumLineCount: 2
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            IconButton {
                id: closeButton
                width: 40
                height: 40
                Accessible.name: "Закрыть"
                tip: "Закрыть"
                glyph: "close"
                iconSize: 20
                onClicked: card.closed()
            }
        }
        MutedText {
            id: body
            visible: card.text !== ""
            width: parent.width - 12 + 4
            size: 14
            text: card.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: card.unfolded ? 100000 : 3
            elide: Text.ElideRight
            Accessible.role: Accessible.Button
            Accessible.name: card.text
            TapHandler { onTapped: card.unfolded = !card.unfolded }
        }
        Item {
            visible: card.actionLabel !== ""
            width: parent.width
            height: visible ? action.height + 8 : 0
            KitButton {
                id: action
                y: 8
                anchors.right: parent.right
                anchors.rightMargin: 8
                kind: "filled"
                compact: true
                text: card.actionLabel
                onClicked: card.acted()
            }
        }
    }
}
