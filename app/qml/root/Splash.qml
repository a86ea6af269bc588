import QtQuick
import Kolv

// The full-window page while the model starts: the logo line in the centre;
// when start-up stopped, what failed and a way to try again. Plain items: it
// can be the window's first screen, drawn before Qt Quick Controls load.
Rectangle {
    id: splash
    color: Theme.scaffold
    property int topInset: 0

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 20

        Wordmark {
            size: 30
            anchors.horizontalCenter: parent.horizontalCenter
        }
        MutedText {
            width: parent.width
            visible: AppModel.startError !== null
            text: AppModel.startError ?? ""
            horizontalAlignment: Text.AlignHCenter
        }
        BareButton {
            visible: AppModel.startError !== null
            kind: "outlined"
            text: "Повторить"
            anchors.horizontalCenter: parent.horizontalCenter
            onClicked: AppModel.retryStart()
        }
    }
}
