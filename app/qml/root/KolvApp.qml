import QtQuick

// The root screen: fills the window and chooses what it shows.
Item {
    id: root
    anchors.fill: parent
}
