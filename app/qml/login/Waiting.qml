import QtQuick
import QtQuick.Shapes
import Kolv

// A waiting line: a small spinner, a gap and a muted text, centred.
Item {
    id: waiting
    property string text
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Row {
        id: row
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        Shape {
            id: spinner
            width: 16
            height: 16
            anchors.verticalCenter: parent.verticalCenter
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeColor: Theme.onSurfaceVariant
                strokeWidth: 2
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                PathAngleArc {
                    centerX: 8
                    centerY: 8
                    radiusX: 7
                    radiusY: 7
                    startAngle: 0
                    sweepAngle: 270
                }
            }
            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
                running: waiting.visible && Theme.animations
            }
        }
        MutedText {
            text: waiting.text
            size: 15
            wrapMode: Text.NoWrap
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
