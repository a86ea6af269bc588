import QtQuick
import Kolv

// KitButton's look without Qt Quick Controls, for the screens that are up
// before the controls have loaded (the splash and the consent card): the
// same kinds, sizes, font and hover and press overlays. It takes the focus
// from Tab and from a click, and Space or Enter presses it.
Item {
    id: button
    property string text
    property string kind: "filled"
    property real radius: Theme.buttonRadius
    property real leftPadding: 16
    property real rightPadding: leftPadding
    readonly property alias hovered: mouse.containsMouse
    readonly property bool down: mouse.containsPress || keyDown
    property bool keyDown: false

    readonly property color fill: kind === "filled" ? Theme.accent
        : kind === "soft" ? Tones.third : "transparent"
    property color ink: kind === "filled" ? Theme.onPrimary : Theme.onSurface
    property font font
    font.family: Theme.bodyFamily
    font.pixelSize: Theme.sp(kind === "text" ? 15 : 16)
    font.weight: Font.DemiBold

    signal clicked()

    implicitWidth: label.implicitWidth + leftPadding + rightPadding
    implicitHeight: kind === "text" ? 40 : Theme.buttonHeight
    activeFocusOnTab: enabled
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.focusable: true
    Accessible.onPressAction: if (button.enabled) button.clicked()

    function isPress(event) {
        return (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
            && (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier
    }
    Keys.onPressed: event => {
        if (!isPress(event)) return
        event.accepted = true
        if (!event.isAutoRepeat) button.keyDown = true
    }
    Keys.onReleased: event => {
        if (!isPress(event) || event.isAutoRepeat) return
        event.accepted = true
        if (!button.keyDown) return
        button.keyDown = false
        button.clicked()
    }
    onActiveFocusChanged: if (!activeFocus) keyDown = false

    Rectangle {
        anchors.fill: parent
        radius: button.radius
        color: button.fill
        opacity: button.enabled || button.kind !== "filled" ? 1 : 0.45
        border.width: button.kind === "outlined" ? 1.5 : 0
        border.color: Theme.outlineVariant
        antialiasing: true
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            antialiasing: true
            visible: button.enabled && (button.down || button.hovered)
            color: button.down ? Theme.pressed : Theme.hover
        }
    }
    Text {
        id: label
        x: button.leftPadding
        width: button.width - button.leftPadding - button.rightPadding
        height: button.height
        text: button.text
        font: button.font
        color: button.ink
        opacity: button.enabled ? 1 : 0.45
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onPressed: button.forceActiveFocus(Qt.MouseFocusReason)
        onClicked: button.clicked()
    }
}
