import QtQuick
import Kolv

// The rows of a list that the service fills, on a scrolling page: as high
// as all its rows, but only the rows in view of the page (and a screen's
// worth around them) are made, so a list of thousands costs what a
// screenful does. In a Rows card it is one row to the card; it sets first
// and last on the rows at its ends and draws the dividers between its rows
// (or none, for cards with gaps of their own).
Item {
    id: lazy
    property alias model: view.model
    property alias delegate: view.delegate
    readonly property alias count: view.count
    readonly property Item kitView: view
    property alias spacing: view.spacing
    // Rows draw their own dividers, or none (cards with gaps between them).
    property bool divided: true
    // Set by Rows, handed on to the rows at the ends.
    property bool first: true
    property bool last: true
    // The page that scrolls it: the nearest Flickable around it by default.
    property Item flickable: null
    width: parent ? parent.width : 0
    implicitHeight: view.count > 0 ? view.contentHeight : 0

    Component.onCompleted: {
        if (!flickable)
            for (let p = parent; p; p = p.parent)
                if (p instanceof Flickable) { flickable = p; break }
        kitLater()
    }
    // Placed once per turn of the event loop, never while the view makes a
    // row: a view changed under its own making makes rows without end.
    function kitLater() { Qt.callLater(lazy.kitPlace) }
    onFlickableChanged: kitLater()
    onHeightChanged: kitLater()
    onYChanged: kitLater()
    onFirstChanged: Qt.callLater(kitMark)
    onLastChanged: Qt.callLater(kitMark)
    Connections {
        target: lazy.flickable
        function onContentYChanged() { lazy.kitLater() }
        function onHeightChanged() { lazy.kitLater() }
        function onContentHeightChanged() { lazy.kitLater() }
    }

    // The view stands over the part of the list the page shows and looks at
    // the same part of its content, so each row sits where it would in a
    // column of all of them.
    function kitPlace() {
        const f = flickable
        const all = Math.max(0, view.contentHeight)
        let top = 0, bottom = all
        if (f && f.height > 0) {
            const t = f.mapToItem(lazy, 0, 0).y
            top = Math.min(Math.max(t, 0), all)
            bottom = Math.min(Math.max(t + f.height, 0), all)
        }
        view.y = top
        // Empty, it stands ready with a screen's height: a view makes the
        // rows of its own height at once and those around it later, so the
        // rows that come in view with the data show in the same frame.
        view.height = all > 0 ? Math.max(1, bottom - top) : (f && f.height > 0 ? f.height : 600)
        view.contentY = view.originY + top
        Qt.callLater(lazy.kitMark)
    }

    // Dividers above every made row but the first of the list, and the ends
    // marked for their hover's corners: only the rows that are made.
    function kitMark() {
        const items = view.contentItem.children
        const head = view.itemAtIndex(0)
        const tail = view.itemAtIndex(view.count - 1)
        for (let i = 0; i < items.length; ++i) {
            const c = items[i]
            if (c.kitDivider) continue
            if (lazy.divided) {
                let has = false
                for (let j = 0; j < c.children.length && !has; ++j) has = c.children[j].kitDivider === true
                if (!has) divider.createObject(c)
            }
            if (c.first !== undefined) {
                const f = c === head && lazy.first
                if (c.first !== f) c.first = f
            }
            if (c.last !== undefined) {
                const l = c === tail && lazy.last
                if (c.last !== l) c.last = l
            }
        }
    }
    Component {
        id: divider
        Rectangle {
            readonly property bool kitDivider: true
            // None over the list's first row, which stands at the view's origin.
            visible: parent !== null && parent.y > view.originY + 0.5
            x: 52
            y: -1
            z: 1
            width: parent ? parent.width - 52 : 0
            height: 1
            color: Theme.outlineVariant
        }
    }

    ListView {
        id: view
        width: parent.width
        interactive: false
        // No current row: a view keeps its current one made, wherever it is.
        currentIndex: -1
        spacing: 1
        // A screen's worth made above and below what shows, so a scroll
        // finds its rows ready.
        cacheBuffer: 600
        boundsBehavior: Flickable.StopAtBounds
        onContentHeightChanged: lazy.kitLater()
        onOriginYChanged: lazy.kitLater()
        onCountChanged: Qt.callLater(lazy.kitMark)
    }
    Connections {
        target: view.contentItem
        function onChildrenChanged() { Qt.callLater(lazy.kitMark) }
    }
}
