import QtQuick
import QtQuick.Shapes
import Kolv

// The cat logo, painted from the brand outline; its width follows its height.
Item {
    id: cat
    property color color: Theme.onSurface
    implicitHeight: 30
    implicitWidth: height * 600.61 / 475
    Accessible.role: Accessible.Graphic
    Accessible.name: "KOLV"
    Shape {
        anchors.fill: parent
        // Multisampled, so the outline's edges are smooth.
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            scale: Qt.size(cat.height / 475, cat.height / 475)
            fillColor: cat.color
            fillRule: ShapePath.OddEvenFill
            strokeWidth: -1
            PathSvg { path: Ui.catMarkSvg }
        }
    }
}
