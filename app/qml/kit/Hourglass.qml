import QtQuick
import Kolv

// The hourglass shown while a payment is awaited: sand runs for most of a
// 3.6 s cycle, then the glass turns. It runs only while shown; with
// animations off it stands still with sand running.
Canvas {
    id: glass
    property real size: 26
    property real t: 0
    property color color: Theme.onSurface
    readonly property bool shown: visible && Window.window !== null
        && Window.window.visible && Window.window.visibility !== Window.Minimized
    readonly property bool running: cycle.running

    width: size
    height: size
    Accessible.role: Accessible.Animation
    Accessible.name: "Ждём оплату"

    NumberAnimation {
        id: cycle
        target: glass
        property: "t"
        from: 0
        to: 1
        duration: Theme.hourglassCycle
        loops: Animation.Infinite
        running: glass.shown && Theme.animations
    }
    onTChanged: requestPaint()
    onColorChanged: requestPaint()
    onSizeChanged: requestPaint()
    Connections {
        target: Theme
        function onAnimationsChanged() { if (!Theme.animations) glass.t = 0.4 }
    }
    Component.onCompleted: if (!Theme.animations) t = 0.4

    function shape(ctx, points) {
        ctx.beginPath()
        ctx.moveTo(points[0], points[1])
        for (let i = 2; i < points.length; i += 2) ctx.lineTo(points[i], points[i + 1])
    }

    onPaint: {
        const ctx = getContext("2d")
        const S = width
        const c = S / 2
        const f = Ui.hourglassFrame(t, S)
        ctx.reset()
        ctx.save()
        ctx.translate(c, c)
        ctx.rotate(f.turn * Math.PI)
        ctx.translate(-c, -c)
        ctx.fillStyle = Theme.accent
        for (const sand of [f.upper, f.lower]) {
            if (sand.length === 0) continue
            shape(ctx, sand)
            ctx.closePath()
            ctx.fill()
        }
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        if (f.stream.length > 0) {
            ctx.strokeStyle = Theme.accent
            ctx.lineWidth = 0.03 * S
            shape(ctx, f.stream)
            ctx.stroke()
        }
        // The glass and its two plates.
        const y0 = 0.14 * S, y1 = 0.86 * S, w = 0.28 * S, lip = 0.08 * S
        ctx.strokeStyle = color
        ctx.lineWidth = 0.055 * S
        shape(ctx, [c - w, y0, c + w, y0, c + 0.035 * S, c, c + w, y1, c - w, y1, c - 0.035 * S, c])
        ctx.closePath()
        ctx.stroke()
        ctx.beginPath()
        ctx.moveTo(c - w - lip, y0)
        ctx.lineTo(c + w + lip, y0)
        ctx.moveTo(c - w - lip, y1)
        ctx.lineTo(c + w + lip, y1)
        ctx.stroke()
        ctx.restore()
    }
}
