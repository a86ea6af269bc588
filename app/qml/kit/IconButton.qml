import QtQuick
import QtQuick.Controls
import Kolv

// A round icon button (refresh, copy, edit, close, …) drawn with the kit's
// own shapes: the stock one's hover circle lands in the window's corner in
// the software renderer. Its tooltip shows under it, and only while it can
// be pressed: a disabled button no longer gets the pointer's leaving.
AbstractButton {
    id: button
    property string glyph
    property real iconSize: 22
    property color color: Theme.onSurface
    property string tip
    // While true, a small spinner in the accent stands for the icon.
    property bool busy: false
    property real diameter: 40

    implicitWidth: 48
    implicitHeight: 48
    padding: 0
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    display: AbstractButton.IconOnly
    Accessible.role: Accessible.Button
    Accessible.name: text !== "" ? text : tip

    background: Rectangle {
        objectName: "iconButtonHighlight"
        x: (button.width - width) / 2
        y: (button.height - height) / 2
        width: Math.min(button.diameter, button.width, button.height)
        height: width
        radius: width / 2
        antialiasing: true
        visible: button.enabled && (button.down || button.hovered)
        color: button.down ? Theme.pressed : Theme.hover
    }
    contentItem: Item {
        implicitWidth: button.iconSize
        implicitHeight: button.iconSize
        Icon {
            anchors.centerIn: parent
            name: button.glyph
            size: button.iconSize
            color: button.color
            opacity: button.enabled ? 1 : 0.4
            visible: !button.busy
        }
        Spinner {
            anchors.centerIn: parent
            visible: button.busy
            size: 18
            stroke: 2
            color: Theme.accent
        }
    }

    ToolTip {
        parent: button
        visible: button.tip !== "" && button.enabled && button.hovered
        delay: Theme.tooltipDelay
        text: button.tip
        x: (button.width - width) / 2
        y: button.height + 2
        // No fade: under the software renderer the style's fade-in left
        // the tip at no opacity.
        enter: null
        exit: null
    }
}
