import QtQuick
import Kolv

// The tick-box look; the row or card that holds it takes the click.
Rectangle {
    id: mark
    property bool on: false
    width: 22
    height: 22
    radius: 6
    border.width: 1.5
    border.color: on ? "#FFD9A800" : Theme.outline
    color: on ? Theme.accent : "transparent"
    antialiasing: true
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: on
    Accessible.name: on ? "Выбрано" : "Не выбрано"
    Behavior on color {
        enabled: Theme.animations && mark.visible
        ColorAnimation { duration: Theme.checkDuration }
    }
    Behavior on border.color {
        enabled: Theme.animations && mark.visible
        ColorAnimation { duration: Theme.checkDuration }
    }
    Icon {
        anchors.centerIn: parent
        name: "check"
        size: 17
        color: Theme.accentText
        visible: mark.on
    }
}
