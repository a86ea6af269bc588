import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Kolv

// The large round control of the home page: the tunnel state as a title,
// a line below it (the connection clock while on), and rings around a disc
// with the power symbol. A tap connects or disconnects, or opens the shop
// when the account has no subscription.
Item {
    id: button
    property var shell: null
    readonly property string state_: AppModel.vpnStatus.state
    readonly property bool on: state_ === "on"
    readonly property bool connecting: state_ === "connecting"
    readonly property bool wanted: on || connecting
    readonly property bool shown: visible && Window.window !== null && Window.window.visible
        && Window.window.visibility !== Window.Minimized
    // The width the texts may take (the page's column); they wrap in it.
    property real room: implicitWidth
    property bool pressed: false
    property real t
    property int tick: 0

    readonly property string title: on ? "Подключено" : connecting ? "Подключение…" : "Отключено"
    readonly property string line: on ? (tick, Home.clock(AppModel.vpnStatus.since))
        : connecting ? "Обычно это пара секунд"
        : AppModel.noSub ? "Сначала оформите подписку" : "Нажмите, чтобы подключиться"

    implicitWidth: 296
    implicitHeight: 240 + 6 + titleText.implicitHeight + 6 + lineText.implicitHeight

    function tap() {
        if (AppModel.noSub && !on) {
            if (shell) shell.openShop()
        } else {
            AppModel.toggle()
        }
    }

    // The clock's second: on the rings' step after it while they turn (in
    // OpenGL a frame draws the whole window), by a timer of its own when
    // they stand still.
    Timer {
        interval: 1000
        repeat: true
        running: button.on && button.shown && !spreading.running
        onTriggered: button.tick++
    }
    Connections {
        target: spreading
        function onSecondPassed() { button.tick++ }
    }
    readonly property int cycle: 2800
    NumberAnimation on t {
        id: rings
        from: 0; to: 1
        duration: button.cycle
        loops: Animation.Infinite
        running: button.shown && Theme.animations && button.connecting
        onRunningChanged: if (!running) button.t = 0
    }
    Item {
        id: square
        width: 240; height: 240
        anchors.horizontalCenter: parent.horizontalCenter
        readonly property color ringColor: button.wanted ? Theme.accent
            : Theme.dark ? Theme.outline : Theme.outlineVariant
        readonly property color trackColor: Theme.outlineVariant

        // The rings as items the scene graph draws and moves itself: a ring's
        // size and opacity follow the animation, nothing is repainted.
        component Ring: Rectangle {
            property real r: 80
            property real stroke: 1.5
            anchors.centerIn: parent
            width: 2 * r + stroke
            height: width
            radius: width / 2
            color: "transparent"
            border.width: stroke
            antialiasing: true
        }
        readonly property real c: (1 - Math.cos(2 * Math.PI * button.t)) / 2
        readonly property real spread: 240 / 2 - 82

        // On: three rings spread outward and fade, all day: fourteen steps a
        // second (a ring moves under a pixel a step), each a move of scene
        // graph nodes, no item. The faint disc over them is in the still layer.
        SpreadingRings {
            id: spreading
            objectName: "connectSpread"
            anchors.fill: parent
            visible: button.on
            // Its own colour while it shows: one that follows the state would
            // have its rings drawn again at every connect.
            color: Theme.accent
            count: 3
            radius: 80
            spread: square.spread
            stroke: 2.2
            alpha: 0.6
            interval: 70
            cycle: button.cycle
            running: button.shown && Theme.animations && button.on
        }

        // Connecting: a track with an arc that turns twice per cycle and
        // breathes between 0.35π and 0.8π.
        Ring {
            visible: button.connecting
            r: 88
            stroke: 5
            border.color: square.trackColor
        }
        Shape {
            visible: button.connecting
            anchors.fill: parent
            ShapePath {
                strokeColor: square.ringColor
                strokeWidth: 5
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                PathAngleArc {
                    centerX: 120; centerY: 120
                    radiusX: 88; radiusY: 88
                    startAngle: (4 * Math.PI * button.t - Math.PI / 2) * 180 / Math.PI
                    sweepAngle: 180 * (0.35 + 0.45 * square.c)
                }
            }
        }

        // Off: two faint rings breathe slowly, for hours: ten steps a second
        // (the outer ring moves under a pixel a step, as smooth as the
        // display's rate at a sixth of its frames), and only their scale and
        // opacity move (4 and 7 pixels on a radius near 100: the stroke grows
        // by a tenth of a pixel). A step moves scene graph nodes, no item.
        BreathingRings {
            objectName: "connectBreath"
            anchors.fill: parent
            visible: !button.wanted
            color: Theme.dark ? Theme.outline : Theme.outlineVariant
            stroke: 1.5
            rings: [
                { radius: 80 + 0.32 * square.spread, grow: 4, alpha: 0.9 },
                { radius: 80 + 0.68 * square.spread, grow: 7, alpha: 0.55 }
            ]
            restOpacity: 0.65
            fullOpacity: 1
            interval: 100
            cycle: button.cycle
            running: button.shown && Theme.animations && !button.wanted
        }

        BusyIndicator {
            anchors.centerIn: parent
            width: 176; height: 176
            visible: !Theme.animations && button.connecting
            running: visible
        }

        // The disc and its shadow stand still while the rings breathe round
        // them: drawn once into an image at the screen's pixels (whatever the
        // page's scale of the button), so a step that repaints the rings'
        // square copies them instead of drawing them again.
        Item {
            id: still
            // The shadow's room at its widest (the glow when on).
            anchors.centerIn: parent
            width: 196; height: 196
            DiscImage {
                objectName: "connectDiscImage"
                anchors.fill: parent
                pixelScale: button.scale * Screen.devicePixelRatio
                discSize: disc.width
                discScale: disc.scale
                color: button.on ? "#FFF6CA2F" : Theme.surfaceContainer
                border: button.on ? 0 : 2
                borderColor: button.connecting ? Theme.accent : Theme.outlineVariant
                // Shadow under the disc: a glow when on, a soft drop otherwise.
                shadowSize: 152 + (button.on ? 2 * 2 + 34 : 14)
                shadowOffset: button.on ? 0 : 4
                shadowColor: button.on ? Qt.alpha(Theme.accent, 0.55 * 0.35) : Qt.alpha("#000000", Theme.dark ? 0.4 * 0.4 : 0.08 * 0.6)
                // On: the faint disc over the spreading rings.
                haloSize: 168
                haloColor: button.on ? Qt.alpha(square.ringColor, 0.12) : "transparent"
                Behavior on color { ColorAnimation { duration: 350; easing.type: Easing.OutCubic } }
                Behavior on borderColor { ColorAnimation { duration: 350; easing.type: Easing.OutCubic } }
                Behavior on shadowColor { ColorAnimation { duration: 350; easing.type: Easing.OutCubic } }
            }
            Item {
                id: disc
                objectName: "connectDisc"
                anchors.centerIn: parent
                width: 152; height: 152
                // For the focus ring's shape.
                readonly property real radius: 76
                scale: button.pressed ? 0.94 : 1
                Behavior on scale { NumberAnimation { duration: 120 } }
                // Yellow on its yellow glow when on: an accent ring would vanish.
                readonly property bool focusOnAccent: button.on
                Accessible.role: Accessible.Button
                Accessible.name: button.wanted ? "Отключить VPN" : "Подключить VPN"
                Accessible.onPressAction: button.tap()
                activeFocusOnTab: true
                Keys.onReturnPressed: (event) => { if (activeFocus) button.tap(); else event.accepted = false }
                Keys.onEnterPressed: (event) => { if (activeFocus) button.tap(); else event.accepted = false }
                Keys.onSpacePressed: (event) => { if (activeFocus) button.tap(); else event.accepted = false }

                Icon {
                    anchors.centerIn: parent
                    name: "power_settings_new"
                    size: 64
                    color: button.on ? "#FF0B0B0F" : button.connecting ? Theme.onSurfaceVariant : Theme.onSurface
                    scale: 1
                    Behavior on color { ColorAnimation { duration: 350 } }
                }
                MouseArea {
                    anchors.fill: parent
                    onPressed: button.pressed = true
                    onReleased: button.pressed = false
                    onCanceled: button.pressed = false
                    onClicked: button.tap()
                    cursorShape: Qt.PointingHandCursor
                }
            }
        }
    }
    HeadText {
        id: titleText
        anchors.top: square.bottom
        anchors.topMargin: 6
        anchors.horizontalCenter: parent.horizontalCenter
        size: 20
        width: Math.min(implicitWidth, button.room)
        horizontalAlignment: Text.AlignHCenter
        text: button.title
        onTextChanged: if (Theme.animations) appear.restart()
        ParallelAnimation {
            id: appear
            NumberAnimation { target: titleText; property: "opacity"; from: 0; to: 1; duration: 350 }
            NumberAnimation {
                target: titleText; property: "anchors.topMargin"
                from: 6 + titleText.height / 4; to: 6; duration: 350; easing.type: Easing.OutCubic
            }
        }
    }
    MutedText {
        id: lineText
        anchors.top: titleText.bottom
        anchors.topMargin: 6
        anchors.horizontalCenter: parent.horizontalCenter
        size: 15
        width: Math.min(implicitWidth, button.room)
        horizontalAlignment: Text.AlignHCenter
        text: button.line
    }
}
