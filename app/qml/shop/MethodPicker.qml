import QtQuick
import QtQuick.Layouts
import Kolv

// The payment methods: a caption and a card of rows. A tap reports the
// method; the hosting page changes `chosen`.
Column {
    id: picker
    required property var methods
    // A choice among a few: the first of a longer list.
    readonly property var shownMethods: methods.slice(0, Kit.choices)
    required property int chosen
    signal picked(int id)
    spacing: 8

    Caption { text: "Способ оплаты" }
    Rows {
        width: picker.width
        Repeater {
            visible: false  // not a row of its own
            model: picker.shownMethods.length
            delegate: Item {
                id: row
                required property int index
                readonly property var modelData: picker.shownMethods[index]
                readonly property bool on: modelData.id === picker.chosen
                property bool first: false
                property bool last: false
                width: parent ? parent.width : 0
                height: Math.max(line.implicitHeight, 22) + 26
                Accessible.role: Accessible.RadioButton
                Accessible.name: modelData.label
                Accessible.checked: on
                Accessible.onPressAction: picker.picked(modelData.id)
                // The keys press it as a click does.
                activeFocusOnTab: true
                Keys.onReturnPressed: (event) => { if (activeFocus) { picker.picked(modelData.id) } else event.accepted = false }
                Keys.onEnterPressed: (event) => { if (activeFocus) { picker.picked(modelData.id) } else event.accepted = false }
                Keys.onSpacePressed: (event) => { if (activeFocus) { picker.picked(modelData.id) } else event.accepted = false }
                Rectangle {
                    anchors.fill: parent
                    visible: hover.hovered || tap.pressed
                    radius: (row.first || row.last) ? Theme.cardRadius : 0
                    color: tap.pressed ? Theme.pressed : Theme.hover
                }
                HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
                TapHandler { id: tap; onTapped: picker.picked(row.modelData.id) }
                RowLayout {
                    id: line
                    x: 16
                    width: parent.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 14
                    ChoiceMark { on: row.on }
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.label
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.onSurface
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.sp(15)
                        font.weight: Font.Medium
                    }
                    MutedText {
                        visible: text !== ""
                        text: ShopData.fee(row.modelData.fee)
                        size: 14
                    }
                }
            }
        }
    }
}
