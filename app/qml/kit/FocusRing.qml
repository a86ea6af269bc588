import QtQuick
import Kolv

// The keyboard focus of every control in the window, one ring for all: it
// moves into the control that has the focus from the keys and draws the
// accent a few pixels outside its edge; where a clipping area (a card, a
// list) would cut that, inside the edge with a line of the page colour
// within, so it shows on an accent fill too. A control that is itself
// accent-filled and glows in the accent (focusOnAccent) gets the ring in
// the text colour instead. It also makes Enter press the focused button.
Item {
    id: holder
    readonly property Item target: keys.shown

    KeyFocus {
        id: keys
        window: holder.Window.window
    }

    Rectangle {
        id: ring
        objectName: "focusRing"
        parent: holder.target !== null ? holder.target : holder
        visible: holder.target !== null
        readonly property real out: keys.roomOutside ? 4 : 0
        anchors.fill: parent
        anchors.margins: -out
        z: 1000
        color: "transparent"
        border.width: 2
        border.color: {
            const t = holder.target
            return t !== null && t.focusOnAccent === true ? Theme.onSurface : Theme.accent
        }
        antialiasing: true
        radius: {
            const t = holder.target
            if (t === null) return 0
            const b = t.background
            const r = b && b.radius !== undefined ? b.radius : t.radius !== undefined ? t.radius : 10
            return Math.min(r, Math.min(t.width, t.height) / 2) + out
        }
        Rectangle {
            visible: ring.out === 0
            anchors.fill: parent
            anchors.margins: 2
            radius: Math.max(0, ring.radius - 2)
            color: "transparent"
            border.width: 1.5
            border.color: Theme.surface
            antialiasing: true
        }
    }
}
