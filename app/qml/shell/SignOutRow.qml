import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv

// Sign-out, after a question.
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
        title: "Выйти из приложения?"
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: "VPN отключится. Подписка останется в аккаунте: войдите снова, и всё вернётся."
        }
        footer: DialogButtonBox {
            Button { text: "Отмена"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: "Выйти"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: AppModel.signOut()
    }
}
