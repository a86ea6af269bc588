import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// The frame of the subscription, add-on and balance pages: the title bar with
// the back and refresh buttons, the payment views while a purchase waits or
// has its result, the first load's spinner or error with its retry, and the
// page's list, reloadable from the window's refresh button.
Item {
    id: frame
    property string title
    property var pageData: null
    property var loadError: null
    // Reloads the page data; returns a promise the refresh button waits for.
    property var load: null
    // The payment result's retry and done.
    property var done: null
    // The purchase this page made or followed, with its outcome; the page
    // starts its purchases through it (pay.begin).
    readonly property PayState payState: PayState {}
    readonly property bool purchaseDone: payState.outcome !== ""
    readonly property bool paying: payState.outcome !== "" || AppModel.order != null
    // The page goes: its outcome ends with it.
    Component.onDestruction: payState.close(true)
    property int topInset: 0
    Component.onCompleted: Qt.callLater(() => frame.topInset = Pages.insetOf(frame))

    PageTitle {
        id: bar
        x: 16
        y: frame.topInset
        width: frame.width - 32
        title: frame.title
        back: true
        onBackClicked: { const s = Pages.stackOf(frame); if (s) s.pop() }
        RefreshActions {}
    }

    Loader {
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }
        active: frame.paying
        source: frame.payState.outcome !== "" ? "PayResult.qml" : "PayWaiting.qml"
        // The result's retry and "Готово" both run the page's own done.
        onLoaded: if (item.hasDone !== undefined) {
            item.outcome = Qt.binding(() => frame.payState.outcome)
            item.what = Qt.binding(() => frame.payState.what)
            item.hasDone = true
            item.again.connect(() => frame.done())
            item.done.connect(() => frame.done())
        }
    }

    Column {
        visible: !frame.paying && frame.pageData === null
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 420)
        spacing: 16
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: visible; visible: frame.loadError === null }
        Problem { width: parent.width; center: true; visible: frame.loadError !== null; text: frame.loadError || "" }
        KitButton {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: frame.loadError !== null
            kind: "outlined"
            text: "Попробовать ещё раз"
            onClicked: frame.load()
        }
    }

    // Rows of a long list (a model and its row) go under the page's own
    // items and are made only as they scroll into view.
    property var rows: null
    property Component row: null
    // A new model (a tab of the page) puts a view back at its top: the
    // person stays where they were instead, the list's end padded when the
    // new rows are fewer than the place they stood needs. Held so while the
    // page follows the tab (its footer changes with it), until the person
    // scrolls.
    property real pad: 0
    property real heldY: 0
    property bool holding: false
    onRowsChanged: {
        // The first rows are the view's own start.
        if (!view.ready) return
        frame.heldY = view.contentY
        frame.holding = true
        view.model = frame.rows
        frame.keep()
    }
    function keep() {
        if (!frame.holding) return
        frame.pad = 0
        view.forceLayout()
        frame.pad = Math.max(0, frame.heldY - view.originY + view.height - view.contentHeight)
        view.forceLayout()
        view.contentY = frame.heldY
    }
    Connections {
        target: tail
        function onImplicitHeightChanged() { frame.keep() }
    }
    default property alias content: list.data
    property alias footer: tail.data

    Refreshable {
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }
        visible: !frame.paying && frame.pageData !== null
        action: frame.load
        ListView {
            id: view
            anchors.fill: parent
            clip: true
            ScrollBar.vertical: KitScrollBar {}
            property bool ready: false
            Component.onCompleted: { model = frame.rows; ready = true }
            delegate: frame.row
            // No current row: a view gives its current row the focus when
            // rows come or go, which would take the keys from a field above.
            currentIndex: -1
            header: Item {
                width: view.width
                height: list.implicitHeight + 16
                Component.onCompleted: list.parent = this
                // The view keeps its first row in place as the page above it
                // grows; until the person scrolls, the page starts at its top.
                onHeightChanged: if (!view.moving && !view.touched) view.positionViewAtBeginning()
            }
            property bool touched: false
            onMovementStarted: { touched = true; frame.holding = false }
            footer: Item {
                width: view.width
                height: tail.implicitHeight + 32 + frame.pad
                Component.onCompleted: tail.parent = this
            }
        }
    }
    Column {
        id: list
        x: 16
        y: 4
        width: view.width - 32
        spacing: 12
    }
    Column {
        id: tail
        x: 16
        y: 12
        width: view.width - 32
        spacing: 12
    }
}
