import QtQuick
import QtQuick.Shapes

// Rounds the corners of what lies under it by painting the outside of each
// corner in the background colour; the page itself is not clipped.
Item {
    id: corners
    property real radius: 24
    property color color: "black"

    Repeater {
        model: 4
        Shape {
            required property int index
            readonly property bool atRight: index === 1 || index === 2
            readonly property bool atBottom: index >= 2
            width: corners.radius
            height: corners.radius
            x: atRight ? corners.width - width : 0
            y: atBottom ? corners.height - height : 0
            // Turned so one path serves all four corners.
            transformOrigin: Item.Center
            rotation: index * 90
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeWidth: -1
                fillColor: corners.color
                startX: 0; startY: 0
                PathLine { x: corners.radius; y: 0 }
                PathArc {
                    x: 0; y: corners.radius
                    radiusX: corners.radius; radiusY: corners.radius
                    direction: PathArc.Counterclockwise
                }
                PathLine { x: 0; y: 0 }
            }
        }
    }
}
