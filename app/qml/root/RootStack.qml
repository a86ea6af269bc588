import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kolv

// What the root shows once Qt Quick Controls have loaded, after the first
// frame: the screens built on them (required update, sign-in, shell) in
// the root's navigator, the Material style's colours for all of them, and
// the notice of a link the desktop did not open. The root's own screens
// (splash, consent) are drawn without it.
Item {
    id: stack
    required property Item root
    readonly property alias navigator: navigator
    // Whether a session or a subscription link existed at the last change.
    property bool signedIn: false

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.accent
    Material.primary: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.onSurface

    Connections {
        target: AppModel
        function onChanged() { stack.modelChanged() }
    }
    Component.onCompleted: modelChanged()

    // Leaving the signed-in state closes every page opened over the root.
    function modelChanged() {
        const now = AppModel.session !== null || AppModel.subUrl !== null
        if (stack.signedIn && !now && navigator.depth > 1)
            navigator.pop(null, StackView.Immediate)
        stack.signedIn = now
    }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: home
    }

    Component {
        id: home
        Item {
            Loader {
                id: chosen
                objectName: "chosen"
                anchors.fill: parent
                // Empty while the root draws its own screen.
                readonly property string screen: stack.root.bare ? "" : stack.root.screen
                // The screen made now: a screen is made once, not again
                // when its name is told twice (as it is when this loader
                // comes while that screen is already due).
                property string shown
                onScreenChanged: open()
                Component.onCompleted: open()
                function open() {
                    if (screen === shown)
                        return
                    shown = screen
                    if (screen === "") {
                        setSource("")
                        return
                    }
                    const props = screen === "login" ? { modal: false } : {}
                    setSource(stack.root.screens[screen], props)
                }
                onLoaded: {
                    if (item && "topInset" in item)
                        item.topInset = Qt.binding(() => stack.root.card ? 0 : stack.root.strip)
                }
            }
        }
    }

    LinkSnack {}
}
