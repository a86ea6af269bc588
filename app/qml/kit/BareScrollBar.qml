import QtQuick
import Kolv

// KitScrollBar's look and handling without Qt Quick Controls, for the
// screens that are up before the controls have loaded: a vertical bar put
// over the right edge of its flickable (in it, not in its content, so the
// wheel over the bar still scrolls), the thumb always shown while there is more to scroll, 7 thick, 3 from the
// side and 4 from the ends; it darkens while hovered or dragged, and a press
// beside the thumb brings the thumb's middle under the pointer.
Item {
    id: bar
    required property Flickable flickable
    readonly property real size: flickable.visibleArea.heightRatio
    readonly property real position: Math.max(0, Math.min(1 - size, flickable.visibleArea.yPosition))
    readonly property bool pressed: drag.pressed
    readonly property bool hovered: drag.containsMouse
    readonly property bool thumbActive: hovered || pressed
    readonly property real ends: 4
    readonly property real track: height - 2 * ends

    parent: flickable
    x: flickable.width - width
    width: Theme.scrollThickness + 6
    height: flickable.height
    Accessible.role: Accessible.ScrollBar
    Accessible.name: "Прокрутка"

    Rectangle {
        id: thumb
        x: 3
        y: bar.ends + bar.position * bar.track
        width: Theme.scrollThickness
        height: bar.size * bar.track
        radius: Theme.scrollRadius
        color: bar.thumbActive ? Theme.scrollThumbActive : Theme.scrollThumb
        visible: bar.size < 1
    }

    MouseArea {
        id: drag
        anchors.fill: parent
        hoverEnabled: true
        enabled: bar.size < 1
        // The flickable would take a drag of the thumb as its own.
        preventStealing: true
        // Where on the thumb the pointer holds it, as a part of the track.
        property real grip: 0
        function at(y) { return (y - bar.ends) / bar.track }
        function scrollTo(position) {
            const f = bar.flickable
            const top = Math.max(0, Math.min(1 - bar.size, position))
            f.contentY = f.originY + top * f.contentHeight
        }
        // A press beside the thumb centres the thumb under the pointer.
        onPressed: mouse => {
            const on = at(mouse.y) - bar.position
            grip = on >= 0 && on <= bar.size ? on : bar.size / 2
            scrollTo(at(mouse.y) - grip)
        }
        onPositionChanged: mouse => { if (pressed) scrollTo(at(mouse.y) - grip) }
    }
}
