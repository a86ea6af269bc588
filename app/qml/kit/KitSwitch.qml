import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kolv

// The Material switch with a knob every renderer draws. The style shadows
// its knob through a shader effect, which Qt Quick's software renderer
// cannot run, so there the knob vanished; here the shadow is two soft
// circles under the knob, the look of the style's first elevation.
Switch {
    id: control

    indicator: Item {
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 38
        implicitHeight: 32

        Rectangle {
            width: parent.width
            height: 14
            radius: height / 2
            y: parent.height / 2 - height / 2
            color: control.enabled ? (control.checked ? control.Material.switchCheckedTrackColor
                                                      : control.Material.switchUncheckedTrackColor)
                                   : control.Material.switchDisabledTrackColor
        }

        Item {
            id: knob
            x: Math.max(0, Math.min(parent.width - width, control.visualPosition * parent.width - (width / 2)))
            y: (parent.height - height) / 2
            width: 20
            height: 20
            Behavior on x {
                enabled: !control.pressed
                SmoothedAnimation { duration: 300 }
            }

            Rectangle {
                x: -1; y: 0
                width: 22; height: 22; radius: 11
                color: Qt.rgba(0, 0, 0, 0.10)
                antialiasing: true
            }
            Rectangle {
                y: 1
                width: 20; height: 20; radius: 10
                color: Qt.rgba(0, 0, 0, 0.16)
                antialiasing: true
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                antialiasing: true
                color: control.enabled ? (control.checked ? control.Material.switchCheckedHandleColor
                                                          : control.Material.switchUncheckedHandleColor)
                                       : control.Material.switchDisabledHandleColor
            }
        }

        // The hover circle around the knob, a shape of its own: the style's
        // ripple is drawn at the window's corner by the software renderer.
        Rectangle {
            x: knob.x + knob.width / 2 - width / 2
            y: knob.y + knob.height / 2 - height / 2
            width: 28; height: 28; radius: 14
            antialiasing: true
            visible: control.enabled && (control.down || control.hovered)
            color: control.down ? Theme.pressed : Theme.hover
        }
    }
}
