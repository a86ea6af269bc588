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
    renderStrategy: Canvas.Cooperative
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

    function easeInOut(x) {  // cubic
        return x < 0.5 ? 4 * x * x * x : 1 - Math.pow(-2 * x + 2, 3) / 2
    }

    onPaint: {
        const ctx = getContext("2d")
        const S = width
        const c = S / 2
        ctx.reset()
        const k = Math.min(1, Math.max(0, t / 0.78))
        const r = t <= 0.78 ? 0 : easeInOut((t - 0.78) / 0.22)
        ctx.save()
        ctx.translate(c, c)
        ctx.rotate(r * Math.PI)
        ctx.translate(-c, -c)
        const y0 = 0.14 * S, y1 = 0.86 * S
        const h = c - y0
        const w = 0.56 * S / 2
        const ws = 0.8 * w
        const accent = Theme.accent
        ctx.fillStyle = accent
        const up = (1 - k) * 0.86
        const e = up > 0 ? Math.sqrt(up) : 0
        if (e > 0.01) {
            ctx.beginPath()
            ctx.moveTo(c - ws * e, c - 0.8 * e * h)
            ctx.lineTo(c + ws * e, c - 0.8 * e * h)
            ctx.lineTo(c, c - 0.01 * S)
            ctx.closePath()
            ctx.fill()
        }
        const down = 1 - 0.86 * k
        const m = down > 0 ? Math.sqrt(down) : 0
        const p = (1 - m) * h * 0.8
        const b = y1 - 0.02 * S
        if (p > 0.5) {
            ctx.beginPath()
            ctx.moveTo(c - ws, b)
            ctx.lineTo(c + ws, b)
            ctx.lineTo(c + ws * (h - p) / h, b - p)
            ctx.lineTo(c - ws * (h - p) / h, b - p)
            ctx.closePath()
            ctx.fill()
        }
        ctx.lineCap = "round"
        if (k > 0 && k < 1) {
            ctx.strokeStyle = accent
            ctx.lineWidth = 0.03 * S
            ctx.beginPath()
            ctx.moveTo(c, c)
            ctx.lineTo(c, b - p)
            ctx.stroke()
        }
        ctx.strokeStyle = color
        ctx.lineWidth = 0.055 * S
        ctx.lineJoin = "round"
        ctx.beginPath()
        ctx.moveTo(c - w, y0)
        ctx.lineTo(c + w, y0)
        ctx.lineTo(c + 0.035 * S, c)
        ctx.lineTo(c + w, y1)
        ctx.lineTo(c - w, y1)
        ctx.lineTo(c - 0.035 * S, c)
        ctx.closePath()
        ctx.stroke()
        ctx.beginPath()
        ctx.moveTo(c - w - 0.08 * S, y0)
        ctx.lineTo(c + w + 0.08 * S, y0)
        ctx.moveTo(c - w - 0.08 * S, y1)
        ctx.lineTo(c + w + 0.08 * S, y1)
        ctx.stroke()
        ctx.restore()
    }
}
