import QtQuick
import Kolv

// The keyboard focus of every control in the window, one ring for all: it
// moves into the control that has the focus from the keys and draws a line
// a few pixels outside its edge; where a clipping area (a card, a list)
// would cut that, inside the edge. Its colour stands out 3:1 from the page
// and from the control's fill (Ui.focusRing); where one colour cannot do
// both (the accent button on a dark page) a second line within it does
// the control's part. A control that is itself accent-filled and glows in
// the accent (focusOnAccent) counts the glow as its page. It also makes
// Enter press the focused button.
Item {
    id: holder
    readonly property Item target: keys.shown

    KeyFocus {
        id: keys
        window: holder.Window.window
    }

    // What the control is filled with: a kit button's own fill, else its
    // background rectangle's colour, else nothing.
    function fillOf(t) {
        if (t.fill !== undefined) return t.fill
        const b = t.background
        return b instanceof Rectangle ? b.color : "transparent"
    }
    // What lies around it: the nearest opaque rectangle or control
    // background it stands in, else the page.
    function behindOf(t) {
        if (t.focusOnAccent === true) return Theme.accent
        for (let p = t.parent; p; p = p.parent) {
            const b = p.background
            if (b instanceof Rectangle && b.visible && b.color.a > 0.99) return b.color
            if (p instanceof Rectangle && p.color.a > 0.99) return p.color
        }
        return Theme.surface
    }
    readonly property var colours: target !== null ? Ui.focusRing(fillOf(target), behindOf(target), Theme.dark)
                                                    : ({ outer: Theme.accent, inner: Theme.accent })

    Rectangle {
        id: ring
        objectName: "focusRing"
        parent: holder.target !== null ? holder.target : holder
        visible: holder.target !== null
        readonly property real out: keys.roomOutside ? 4 : 0
        readonly property color inner: holder.colours.inner
        anchors.fill: parent
        anchors.margins: -out
        z: 1000
        color: "transparent"
        border.width: 2
        border.color: holder.colours.outer
        antialiasing: true
        radius: {
            const t = holder.target
            if (t === null) return 0
            const b = t.background
            const r = b && b.radius !== undefined ? b.radius : t.radius !== undefined ? t.radius : 10
            return Math.min(r, Math.min(t.width, t.height) / 2) + out
        }
        Rectangle {
            visible: !Qt.colorEqual(ring.inner, ring.border.color)
            anchors.fill: parent
            anchors.margins: 2
            radius: Math.max(0, ring.radius - 2)
            color: "transparent"
            border.width: 1.5
            border.color: ring.inner
            antialiasing: true
        }
    }
}
