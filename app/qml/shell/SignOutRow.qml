import QtQuick
import QtQuick.Controls
import Kolv

// Sign-out, after a question: "Отмена" on the left, "Выйти" on the right;
// closing the question any other way is a no.
RowItem {
    id: row
    icon: "logout"
    title: "Выйти"
    color: Theme.error
    trailing: Item { width: 0; height: 0 }
    action: function () { question.open() }

    Dialog {
        id: question
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(400, parent ? parent.width - 48 : 400)
        modal: true
        padding: 24
        topPadding: 22
        bottomPadding: 12
        background: Rectangle {
            radius: Theme.dialogRadius
            color: Theme.surfaceContainerHigh
            antialiasing: true
        }
        contentItem: Column {
            spacing: 12
            HeadText {
                width: question.availableWidth
                size: 20
                text: "Выйти из приложения?"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            MutedText {
                width: question.availableWidth
                size: 15
                text: "VPN отключится. Подписка останется в аккаунте: войдите снова, и всё вернётся."
            }
            Row {
                anchors.right: parent.right
                anchors.rightMargin: -12
                spacing: 4
                KitButton { kind: "text"; text: "Отмена"; onClicked: question.reject() }
                KitButton { kind: "text"; text: "Выйти"; onClicked: question.accept() }
            }
        }
        onAccepted: AppModel.signOut()
    }
}
