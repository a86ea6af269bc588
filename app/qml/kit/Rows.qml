import QtQuick
import Kolv

// A card of list rows, one divider between two shown rows, starting 52 from
// the left.
AppCard {
    id: list
    default property alias rows: column.data
    padding: 0
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    // In the order the column shows them: a repeater's rows stand behind it
    // on screen but are listed among the children after the rows declared
    // after it, so the list follows the rows' places, then the children.
    readonly property var shown: {
        const list = []
        for (let i = 0; i < column.children.length; ++i) {
            const c = column.children[i]
            // A repeater stands among its rows but is not one.
            if (c.visible && !c.kitDivider && !(c instanceof Repeater)) list.push({ row: c, y: c.y, at: i })
        }
        list.sort((a, b) => a.y - b.y || a.at - b.at)
        return list.map(e => e.row)
    }
    onShownChanged: {
        for (let i = 0; i < shown.length; ++i) {
            const c = shown[i]
            if (c.first !== undefined) c.first = i === 0
            if (c.last !== undefined) c.last = i === shown.length - 1
        }
    }

    Column {
        id: column
        width: parent.width
        spacing: 1
    }
    Repeater {
        model: Math.max(0, list.shown.length - 1)
        delegate: Rectangle {
            required property int index
            readonly property bool kitDivider: true
            x: 52
            width: list.width - 52
            height: 1
            y: list.shown[index + 1] ? list.shown[index + 1].y - 1 : 0
            color: Theme.outlineVariant
        }
    }
}
