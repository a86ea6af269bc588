import QtQuick
import QtQuick.Controls
import Kolv

// A navigator of desktop pages: the first page shows as it is; every page
// opened over it is framed in a DeskPage and fades in (140 ms, ease-out),
// and fades out backwards when closed (110 ms). The page below stays still.
// When a page closes, the focus goes back to the control that had it when
// the page opened (the one that opened it), wherever the page was closed from.
StackView {
    id: stack
    // The focused item under each page over the first, by depth.
    property var openers: []
    // The control to focus once the closing page is gone (the stack gives
    // the focus to the page below as its transition ends).
    property Item giveBack: null
    onDepthChanged: {
        const kept = Math.max(0, depth - 1)
        let back = null
        while (openers.length > kept) back = openers.pop()
        if (back) { giveBack = back; Qt.callLater(focusBack) }
    }
    onBusyChanged: if (!busy && giveBack) Qt.callLater(focusBack)
    function focusBack() {
        const back = giveBack
        if (busy || !back) return
        giveBack = null
        if (back.visible && back.enabled && back.activeFocusOnTab)
            back.forceActiveFocus(Qt.TabFocusReason)
    }

    Component {
        id: frame
        DeskPage {}
    }

    // Opens a page (a component) over the current one.
    function open(page, properties) {
        if (depth === 0)
            return push(page, properties || {}, StackView.Immediate)
        const w = stack.Window.window
        const list = openers
        while (list.length < depth - 1) list.push(null)
        list.push(w ? w.activeFocusItem : null)
        openers = list
        return push(frame, { page: page, pageProperties: properties || {} })
    }

    pushEnter: Transition {
        NumberAnimation {
            property: "opacity"; from: 0; to: 1
            duration: Theme.animations ? Theme.pageOpenDuration : 0
            easing.type: Easing.OutCubic
        }
    }
    pushExit: Transition {}
    popEnter: Transition {}
    popExit: Transition {
        NumberAnimation {
            property: "opacity"; from: 1; to: 0
            duration: Theme.animations ? Theme.pageCloseDuration : 0
            easing.type: Easing.InCubic
        }
    }
    replaceEnter: pushEnter
    replaceExit: Transition {}
}
