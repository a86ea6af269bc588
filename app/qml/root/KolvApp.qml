import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kolv

// The root screen: chooses what the window shows from the model's state
// (splash, consent, required update, sign-in, shell), frames it (a centred
// card before consent and while an update is required) and lays the caption
// strip over the top. Screens that come later are loaded by address, so the
// root stands without them and shows only the caption strip in their place.
Item {
    id: root
    anchors.fill: parent

    // The caption strip's height; full-window pages leave this much on top.
    readonly property int strip: 32
    // Whether a session or a subscription link existed at the last change.
    property bool signedIn: false
    // Whether the window was last seen in front (visible, not minimised).
    property bool front: true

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
    readonly property bool card: screen === "consent" || screen === "update"
    // The first screen comes without a fade; later card changes fade.
    property bool faded: false
    onScreenChanged: if (!faded && screen !== "splash") Qt.callLater(() => { root.faded = true })
    readonly property alias navigator: navigator

    readonly property var screens: ({
        splash: Qt.resolvedUrl("Splash.qml"),
        consent: Qt.resolvedUrl("ConsentScreen.qml"),
        update: Qt.resolvedUrl("UpdateScreen.qml"),
        login: Qt.resolvedUrl("../login/LoginScreen.qml"),
        shell: Qt.resolvedUrl("../shell/DesktopShell.qml")
    })

    Material.theme: Theme.materialTheme
    Material.accent: Theme.accent
    Material.primary: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.onSurface

    Connections {
        target: AppModel
        function onChanged() { root.modelChanged() }
    }

    // Leaving the signed-in state closes every page opened over the root.
    function modelChanged() {
        const now = AppModel.session !== null || AppModel.subUrl !== null
        if (root.signedIn && !now && navigator.depth > 1)
            navigator.pop(null, StackView.Immediate)
        root.signedIn = now
    }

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
        color: root.card ? Theme.tones.third : Theme.scaffold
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

        StackView {
            id: navigator
            objectName: "navigator"
            anchors.fill: parent
            initialItem: home
        }

        CardCorners {
            anchors.fill: parent
            visible: root.card
            radius: 24
            color: background.color
        }
    }

    Component {
        id: home
        Item {
            Loader {
                id: chosen
                objectName: "chosen"
                anchors.fill: parent
                readonly property string screen: root.screen
                onScreenChanged: open()
                Component.onCompleted: open()
                function open() {
                    const props = root.screen === "login" ? { modal: false } : {}
                    setSource(root.screens[root.screen], props)
                }
                onLoaded: {
                    if (item && "topInset" in item)
                        item.topInset = Qt.binding(() => root.card ? 0 : root.strip)
                }
            }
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

    LinkSnack {}

    // The keyboard's focus ring and Enter on buttons, for the whole window.
    FocusRing {}
}
