import QtQuick
import Kolv

// The root screen: chooses what the window shows from the model's state
// (splash, consent, required update, sign-in, shell), frames it (a centred
// card before consent and while an update is required) and lays the caption
// strip over the top. Screens that come later are loaded by address, so the
// root stands without them and shows only the caption strip in their place.
// The first frame needs no Qt Quick Controls: the splash and the consent
// card are plain items, and what is built on the controls (RootStack) is
// loaded after that frame, or at once when a screen of its own is due.
Item {
    id: root
    anchors.fill: parent

    // The caption strip's height; full-window pages leave this much on top.
    readonly property int strip: 32
    // Whether the window was last seen in front (visible, not minimised).
    property bool front: true
    // Set once the window has shown its first frame (by the entry).
    property bool framed: false

    readonly property bool updateRequired: AppModel.updateRequired === true
    // Consent is read before the rest of start-up, so the consent screen
    // need not wait behind the splash; a start-up failure still shows there.
    readonly property bool asksConsent: AppModel.consentRead && !AppModel.consent
        && AppModel.startError === null
    readonly property string screen: asksConsent ? "consent"
        : !AppModel.ready ? "splash"
        : updateRequired ? "update"
        : AppModel.session === null && AppModel.subUrl === null ? "login"
        : "shell"
    // The screens drawn without the controls, by the root itself.
    readonly property bool bare: screen === "consent" || screen === "splash"
    readonly property bool card: screen === "consent" || screen === "update"
    // The first screen comes without a fade; later card changes fade.
    property bool faded: false
    onScreenChanged: if (!faded && screen !== "splash") Qt.callLater(() => { root.faded = true })
    // The navigator of the screens built on the controls, once made.
    readonly property Item navigator: later.item ? later.item.navigator : null

    readonly property var screens: ({
        splash: Qt.resolvedUrl("Splash.qml"),
        consent: Qt.resolvedUrl("ConsentScreen.qml"),
        update: Qt.resolvedUrl("UpdateScreen.qml"),
        login: Qt.resolvedUrl("../login/LoginScreen.qml"),
        shell: Qt.resolvedUrl("../shell/DesktopShell.qml")
    })

    Connections {
        target: root.Window.window
        function onVisibilityChanged() { root.lifecycle() }
    }

    function lifecycle() {
        const w = root.Window.window
        const now = w !== null && w.visible && w.visibility !== Window.Minimized
            && w.visibility !== Window.Hidden
        if (now === root.front)
            return
        root.front = now
        if (now)
            AppModel.resumed()
        else
            AppModel.paused()
    }

    Rectangle {
        id: background
        objectName: "background"
        anchors.fill: parent
        color: root.card ? Theme.third : Theme.scaffold
        Behavior on color {
            enabled: root.faded
            ColorAnimation { duration: 200; easing.type: Easing.Linear }
        }
    }

    Item {
        id: frame
        objectName: "frame"
        readonly property real roomHeight: root.height - root.strip - 12 - 28
        width: root.card ? Math.min(520, root.width) : root.width
        height: root.card ? Math.max(0, Math.min(780, roomHeight)) : root.height
        x: (root.width - width) / 2
        y: root.card ? root.strip + 12 + (roomHeight - height) / 2 : 0

        Loader {
            id: later
            anchors.fill: parent
            visible: !root.bare
            readonly property url source: Qt.resolvedUrl("RootStack.qml")
            readonly property bool wanted: root.framed || !root.bare
            // Its types (and Qt Quick Controls) load on the engine's own
            // thread first, so the window's thread never waits for them;
            // then it is made in one go, never seen half made.
            property Component types: null
            onWantedChanged: open()
            Component.onCompleted: open()
            function open() {
                if (!wanted || types !== null)
                    return
                types = Qt.createComponent(source, Component.Asynchronous)
                if (types.status === Component.Loading)
                    types.statusChanged.connect(make)
                else
                    make()
            }
            function make() {
                if (types.status !== Component.Loading && status === Loader.Null)
                    setSource(source, { root: root })
            }
        }

        Loader {
            id: own
            objectName: "bareScreen"
            anchors.fill: parent
            active: root.bare
            source: active ? root.screens[root.screen] : ""
            onLoaded: {
                if (item && "topInset" in item)
                    item.topInset = Qt.binding(() => root.card ? 0 : root.strip)
            }
        }

        CardCorners {
            anchors.fill: parent
            visible: root.card
            radius: 24
            color: background.color
        }
    }

    // The caption strip, over the top edge of everything.
    Loader {
        objectName: "windowBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: root.strip
        z: 10
        source: Qt.resolvedUrl("../shell/WindowBar.qml")
    }

    // The keyboard's focus ring and Enter on buttons, for the whole window.
    FocusRing {}
}
