import QtQuick
import QtQuick.Shapes

// The mark of the Google sign-in button: the letter G in four arcs and its
// cross-bar, in that service's brand colours, 18 × 18.
Shape {
    id: mark
    width: 18
    height: 18
    layer.enabled: true
    layer.samples: 4
    Accessible.ignored: true

    readonly property real r: 6.4
    readonly property real w: 3.4

    component Arc: ShapePath {
        id: arc
        property real from
        property real sweep
        strokeWidth: mark.w
        fillColor: "transparent"
        capStyle: ShapePath.FlatCap
        PathAngleArc {
            centerX: 9
            centerY: 9
            radiusX: mark.r
            radiusY: mark.r
            startAngle: arc.from
            sweepAngle: arc.sweep
        }
    }

    Arc { strokeColor: "#EA4335"; from: 208; sweep: 112 }
    Arc { strokeColor: "#FBBC05"; from: 150; sweep: 58 }
    Arc { strokeColor: "#34A853"; from: 42; sweep: 108 }
    Arc { strokeColor: "#4285F4"; from: 0; sweep: 42 }
    ShapePath {
        strokeWidth: -1
        strokeColor: "transparent"
        fillColor: "#4285F4"
        startX: 9.2
        startY: 9 - mark.w / 2
        PathLine { x: 9 + mark.r + mark.w / 2; y: 9 - mark.w / 2 }
        PathLine { x: 9 + mark.r + mark.w / 2; y: 9 + mark.w / 2 }
        PathLine { x: 9.2; y: 9 + mark.w / 2 }
    }
}
