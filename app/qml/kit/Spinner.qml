import QtQuick
import Kolv

// A small turning arc: painted once, turned by the scene graph, and only
// while it shows in a window that is shown.
Item {
    id: spinner
    property real size: 12
    property real stroke: 1.8
    property color color: Theme.dark ? Theme.accent : Theme.onSurface
    readonly property bool turning: visible && Window.window !== null && Window.window.visible
        && Window.window.visibility !== Window.Minimized
    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.Animation
    Accessible.name: "Подключение"

    Canvas {
        id: arc
        anchors.fill: parent
        property color ink: spinner.color
        onInkChanged: requestPaint()
        onWidthChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const c = width / 2, r = (width - spinner.stroke) / 2
            ctx.beginPath()
            ctx.arc(c, c, r, -Math.PI / 2, Math.PI)
            ctx.lineWidth = spinner.stroke
            ctx.lineCap = "round"
            ctx.strokeStyle = ink
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0; to: 360
            duration: 900
            loops: Animation.Infinite
            running: spinner.turning
        }
    }
}
