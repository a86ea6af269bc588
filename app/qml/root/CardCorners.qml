import QtQuick

// Rounds the corners of what lies under it by painting the outside of the
// rounded outline in the background colour: a border around the card whose
// inner edge is that outline (a border's inner radius is its radius less its
// width). The page itself is not clipped. One antialiased rectangle: no
// layer, no multisampling, and the same in the software renderer.
Item {
    id: corners
    property real radius: 24
    property color color: "black"

    Rectangle {
        x: -corners.radius
        y: -corners.radius
        width: corners.width + 2 * corners.radius
        height: corners.height + 2 * corners.radius
        radius: 2 * corners.radius
        color: "transparent"
        border.width: corners.radius
        border.color: corners.color
        antialiasing: true
    }
}
