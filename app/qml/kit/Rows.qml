import QtQuick
import Kolv

// A card of list rows, one divider between two shown rows, starting 52 from
// the left. The card looks at its rows once per layout of the column, and
// keeps its dividers for the next one: a change costs in proportion to the
// rows, never to their square. A long list from the service goes in as one
// LazyRows, which makes only the rows in view.
AppCard {
    id: list
    default property alias rows: column.data
    padding: 0
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    // The rows shown, in the order the column shows them.
    property var shown: []
    readonly property Item kitDividers: dividers

    Column {
        id: column
        width: parent.width
        spacing: 1
        onPositioningComplete: if (list.kitReady) list.kitRelayout()
    }
    // The dividers are made once the card is: not while it is being made.
    property bool kitReady: false
    Component.onCompleted: { kitReady = true; kitRelayout() }
    Item {
        id: dividers
        width: parent.width
    }
    Component {
        id: divider
        Rectangle {
            readonly property bool kitDivider: true
            x: 52
            width: list.width - 52
            height: 1
            color: Theme.outlineVariant
        }
    }

    function kitRelayout() {
        const rows = []
        let sorted = true
        const kids = column.children
        for (let i = 0; i < kids.length; ++i) {
            const c = kids[i]
            // A repeater stands among its rows but is not one; the column
            // leaves out what has no height, and so does the card.
            if (!c.visible || c.height <= 0 || c.kitDivider || c instanceof Repeater) continue
            if (rows.length && rows[rows.length - 1].y > c.y) sorted = false
            rows.push(c)
        }
        if (!sorted) rows.sort((a, b) => a.y - b.y)
        for (let i = 0; i < rows.length; ++i) {
            const c = rows[i]
            if (c.first !== undefined && c.first !== (i === 0)) c.first = i === 0
            if (c.last !== undefined && c.last !== (i === rows.length - 1)) c.last = i === rows.length - 1
        }
        // One divider above each row but the first; spare ones wait hidden.
        const made = dividers.children
        for (let i = 1; i < rows.length; ++i) {
            const d = i - 1 < made.length ? made[i - 1] : divider.createObject(dividers)
            d.y = rows[i].y - 1
            d.visible = true
        }
        for (let i = Math.max(0, rows.length - 1); i < made.length; ++i) made[i].visible = false
        shown = rows
    }
}
