import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv
import "../shell/Pages.js" as Pages

// The sign-in screen: the list of ways or one form of the dialogue, beside a
// picture. As the root screen (modal false) it never closes itself; pushed
// over a page (modal true) it closes once a session exists.
Item {
    id: screen
    property var model: AppModel
    property bool modal: false
    // The caption strip's height over the top edge, which the root sets.
    property int topInset: 0

    readonly property LoginState state: LoginState { model: screen.model }
    readonly property bool formShown: state.form !== ""
    property bool popped: false

    objectName: "loginScreen"
    Accessible.role: Accessible.Pane
    Accessible.name: "Вход"

    function has(v) { return v !== null && v !== undefined }

    // A back request: while a form shows, one step back; else a modal
    // screen closes.
    function back() {
        if (formShown) {
            screen.forceActiveFocus()
            state.back()
            return true
        }
        if (modal) {
            close()
            return true
        }
        return false
    }
    // Over a section the screen stands framed in a page, so the stack is
    // found through its parents.
    function close() {
        const stack = StackView.view || Pages.stackOf(screen)
        if (stack)
            stack.pop()
    }

    Keys.onEscapePressed: event => { event.accepted = back() }
    Keys.onBackPressed: event => { event.accepted = back() }

    Connections {
        target: screen.model
        function onChanged() {
            screen.state.changed()
            if (screen.modal && screen.has(screen.model.session) && screen.visible
                    && !screen.popped) {
                screen.popped = true
                screen.close()
            }
        }
        function onLinkUsed(ask, message) { screen.state.linkAnswered(ask, message) }
    }

    // The resend countdown repaints once per whole second while a letter waits.
    Timer {
        interval: 1000
        repeat: true
        running: screen.visible && screen.has(screen.model.loginEmail)
        onTriggered: {
            const n = screen.model.mailAgainIn()
            if (n !== screen.state.lastAgainIn)
                screen.state.lastAgainIn = n
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.surface
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        LoginPicture {
            topInset: screen.topInset
            Layout.fillHeight: true
            Layout.fillWidth: true
            Layout.preferredWidth: 9
        }

        Item {
            id: right
            Layout.fillHeight: true
            Layout.fillWidth: true
            Layout.preferredWidth: 11

            IconButton {
                id: closeButton
                visible: screen.modal
                objectName: "close"
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.margins: 8
                anchors.topMargin: 8 + screen.topInset
                width: 44
                height: 44
                tip: "Закрыть"
                Accessible.name: "Закрыть"
                glyph: "close"
                iconSize: 22
                color: Theme.onSurface
                onClicked: {
                    screen.model.cancelLogin()
                    screen.close()
                }
            }

            Flickable {
                id: scroller
                anchors.top: screen.modal ? closeButton.bottom : parent.top
                anchors.topMargin: screen.modal ? 0 : screen.topInset
                anchors.bottom: update.visible ? update.top : parent.bottom
                anchors.left: parent.left
                anchors.right: parent.right
                contentWidth: width
                contentHeight: Math.max(height, column.height + 56)
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: KitScrollBar {}

                Item {
                    width: scroller.width
                    height: scroller.contentHeight
                    ColumnLayout {
                        id: column
                        width: Math.min(380, parent.width - 88)
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: Math.max(28, (parent.height - height) / 2)
                        spacing: 0
                        Behavior on height {
                            enabled: Theme.animations
                            NumberAnimation { duration: 180; easing.type: Easing.Linear }
                        }

                        WayButton {
                            visible: screen.formShown
                            kind: "text"
                            objectName: "back"
                            iconName: "arrow_back"
                            text: "Назад"
                            textColor: Theme.onSurfaceVariant
                            iconColor: Theme.onSurfaceVariant
                            leftPadding: 4
                            Layout.alignment: Qt.AlignLeft
                            Layout.bottomMargin: 8
                            onClicked: screen.back()
                        }

                        Loader {
                            id: body
                            Layout.fillWidth: true
                            sourceComponent: {
                                switch (screen.state.form) {
                                case "2fa": return form2fa
                                case "mailCode": return formMailCode
                                case "telegram": return formTelegram
                                case "google": return formGoogle
                                case "email": return formEmail
                                case "link": return formLink
                                default: return ways
                                }
                            }
                        }

                        Problem {
                            objectName: "loginError"
                            visible: screen.has(screen.model.loginError)
                            text: screen.model.loginError || ""
                            Layout.fillWidth: true
                            Layout.topMargin: 12
                        }
                    }
                }
            }

            UpdateCard {
                id: update
                visible: screen.model.updateAvailable === true && !screen.formShown
                width: Math.min(420, parent.width - 56)
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 24
            }
        }
    }

    Component {
        id: ways
        LoginWays { model: screen.model; state: screen.state; modal: screen.modal }
    }
    Component { id: formEmail; FormEmail { model: screen.model; state: screen.state } }
    Component { id: formMailCode; FormMailCode { model: screen.model; state: screen.state } }
    Component { id: formTelegram; FormTelegram { model: screen.model } }
    Component { id: formGoogle; FormGoogle { model: screen.model } }
    Component { id: form2fa; Form2fa { model: screen.model; state: screen.state } }
    Component { id: formLink; FormLink { model: screen.model; state: screen.state } }
}
