import QtQuick
import Kolv

// A card of [count, price] choices with a radio mark each, the chosen one on.
Rows {
    id: rows
    property var pairs: []
    property int chosen: 0
    // The label of a count: "3 устройства", with "До " before the last one
    // when asked and there are two or more.
    property bool upToLast: false
    signal picked(int count)
    // A choice among a few: the first of a longer list.
    readonly property var shownPairs: pairs.slice(0, Kit.choices)
    Repeater {
        model: rows.shownPairs
        delegate: RowItem {
            id: choice
            required property var modelData
            required property int index
            readonly property bool on: modelData[0] === rows.chosen
            title: (rows.upToLast && rows.shownPairs.length >= 2 && index === rows.shownPairs.length - 1 ? "До " : "")
                   + modelData[0] + " " + ShopData.devices(modelData[0]).split(" ").slice(1).join(" ")
            Accessible.checked: on
            action: function () { rows.picked(modelData[0]) }
            trailing: Text {
                text: ShopData.rub(choice.modelData[1])
                textFormat: Text.PlainText
                color: Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(15)
                font.weight: Font.Bold
            }
            ChoiceMark {
                x: 15
                anchors.verticalCenter: parent.verticalCenter
                on: parent.on
            }
        }
    }
}
