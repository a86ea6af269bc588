import QtQuick
import Kolv

// A list of facts, one card each: icon, title and text.
Column {
    id: facts
    required property var model
    spacing: 10

    Repeater {
        model: facts.model
        AppCard {
            id: fact
            required property var modelData
            width: facts.width
            padding: 0
            name: modelData.title
            implicitHeight: line.height + 28
            Row {
                id: line
                x: 16
                y: 14
                width: fact.width - 32
                spacing: 14
                Icon {
                    name: fact.modelData.icon
                    size: 22
                }
                Column {
                    width: line.width - 22 - 14
                    spacing: 4
                    Text {
                        width: parent.width
                        text: fact.modelData.title
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.onSurface
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.sp(16)
                        font.weight: Font.DemiBold
                    }
                    MutedText {
                        width: parent.width
                        text: fact.modelData.text
                        size: 14
                    }
                }
            }
        }
    }
}
