import QtQuick
import Kolv

// The rounded card of every page. With an action it reacts to hover and
// press and calls the action on a click anywhere; without one it is inert.
Item {
    id: card
    default property alias content: box.data
    property var action: null
    property real padding: 16
    property color color: Theme.surfaceContainer
    property bool highlighted: false
    property string name
    readonly property bool tappable: typeof action === "function"
    readonly property bool overlayShown: tappable && (tap.pressed || hover.hovered)

    implicitWidth: box.childrenRect.width + 2 * padding
    implicitHeight: box.childrenRect.height + 2 * padding

    Accessible.role: tappable ? Accessible.Button : Accessible.Grouping
    Accessible.name: name
    Accessible.onPressAction: if (tappable) card.action()

    Rectangle {
        anchors.fill: parent
        radius: Theme.cardRadius
        color: card.color
        antialiasing: true
    }
    Rectangle {
        anchors.fill: parent
        radius: Theme.cardRadius
        antialiasing: true
        visible: card.overlayShown
        color: tap.pressed ? Theme.pressed : Theme.hover
    }
    Item {
        id: box
        anchors.fill: parent
        anchors.margins: card.padding
    }
    // Drawn inside the edge, so the card keeps its size.
    Rectangle {
        anchors.fill: parent
        radius: Theme.cardRadius
        antialiasing: true
        visible: card.highlighted
        color: "transparent"
        border.width: 2
        border.color: Theme.accent
    }
    // The keys press it as a click does.
    activeFocusOnTab: card.tappable
    Keys.onReturnPressed: (event) => { if (card.activeFocus && card.tappable) { card.action() } else event.accepted = false }
    Keys.onEnterPressed: (event) => { if (card.activeFocus && card.tappable) { card.action() } else event.accepted = false }
    Keys.onSpacePressed: (event) => { if (card.activeFocus && card.tappable) { card.action() } else event.accepted = false }
    HoverHandler {
        id: hover
        enabled: card.tappable
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        id: tap
        enabled: card.tappable
        onTapped: card.action()
    }
}
