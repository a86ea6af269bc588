import QtQuick
import Kolv

// The round selection mark of choice rows: a ring, and when on the accent
// inside with a dark dot; a change fades and scales over 150 ms.
Rectangle {
    id: mark
    required property bool on
    width: 22
    height: 22
    radius: 11
    antialiasing: true
    color: on ? Theme.accent : "transparent"
    border.width: 1.5
    border.color: on ? Qt.darker(Theme.accent, 1.35) : Theme.outline
    Behavior on color { ColorAnimation { duration: Theme.animations ? Theme.checkDuration : 0 } }
    Behavior on border.color { ColorAnimation { duration: Theme.animations ? Theme.checkDuration : 0 } }
    Accessible.role: Accessible.RadioButton
    Accessible.checked: on
    Rectangle {
        anchors.centerIn: parent
        width: 8
        height: 8
        radius: 4
        antialiasing: true
        color: "#FF0B0B0F"
        scale: mark.on ? 1 : 0
        Behavior on scale { NumberAnimation { duration: Theme.animations ? Theme.checkDuration : 0 } }
    }
}
