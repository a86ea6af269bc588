import QtQuick
import QtQuick.Shapes
import Kolv

// The caption buttons of the frameless window: minimise, maximise or
// restore, close. The host drags and resizes by the rest of the strip.
Item {
    id: bar
    implicitHeight: 32

    // The one colour the bar takes from the theme.
    readonly property color onSurface: Theme.onSurface
    readonly property bool maximised: Desktop.zoomed

    Component.onCompleted: Desktop.followZoomed()

    Row {
        anchors.right: parent.right
        height: bar.height

        CaptionButton {
            objectName: "minimize"
            Accessible.name: "Свернуть"
            glyph: [[Qt.point(0, 5.5), Qt.point(10, 5.5)]]
            command: "minimize"
        }
        CaptionButton {
            objectName: "zoom"
            Accessible.name: bar.maximised ? "Восстановить" : "Развернуть"
            glyph: bar.maximised
                   ? [[Qt.point(0.5, 2.5), Qt.point(7.5, 2.5), Qt.point(7.5, 9.5),
                       Qt.point(0.5, 9.5), Qt.point(0.5, 2.5)],
                      [Qt.point(2.5, 2.5), Qt.point(2.5, 0.5), Qt.point(9.5, 0.5),
                       Qt.point(9.5, 7.5), Qt.point(7.5, 7.5)]]
                   : [[Qt.point(0.5, 0.5), Qt.point(9.5, 0.5), Qt.point(9.5, 9.5),
                       Qt.point(0.5, 9.5), Qt.point(0.5, 0.5)]]
            command: "zoom"
        }
        CaptionButton {
            objectName: "close"
            Accessible.name: "Закрыть"
            glyph: [[Qt.point(0, 0), Qt.point(10, 10)], [Qt.point(10, 0), Qt.point(0, 10)]]
            command: "close"
            closing: true
        }
    }

    component CaptionButton: Item {
        id: button
        // Polylines in a 10 by 10 box, as the caption font draws its glyphs.
        required property var glyph
        required property string command
        property bool closing: false
        property bool hovered: false
        property bool pressed: false

        width: 46
        height: 32
        Accessible.role: Accessible.Button
        Accessible.onPressAction: Desktop.window(button.command)

        Rectangle {
            anchors.fill: parent
            color: button.closing
                   ? (button.pressed ? Qt.alpha("#C42B1C", 0.85)
                                     : button.hovered ? "#C42B1C" : "transparent")
                   : (button.pressed ? Qt.alpha(bar.onSurface, 0.05)
                                     : button.hovered ? Qt.alpha(bar.onSurface, 0.08) : "transparent")
        }

        Shape {
            x: (button.width - 10) / 2
            y: (button.height - 10) / 2
            width: 10
            height: 10
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeWidth: 1
                strokeColor: button.closing && button.hovered ? "white" : Qt.alpha(bar.onSurface, 0.9)
                fillColor: "transparent"
                capStyle: ShapePath.FlatCap
                joinStyle: ShapePath.MiterJoin
                PathMultiline { paths: button.glyph }
            }
        }

        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            onEntered: button.hovered = true
            onExited: { button.hovered = false; button.pressed = false }
            onPressed: button.pressed = true
            onReleased: button.pressed = false
            onCanceled: button.pressed = false
            // Cleared first: the window may be gone before the pointer leaves.
            onClicked: {
                button.hovered = false
                button.pressed = false
                Desktop.window(button.command)
            }
        }
    }
}
