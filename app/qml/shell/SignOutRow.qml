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

    KitDialog {
        id: question
        heading: "Выйти из приложения?"
        headingSize: 20
        body: "VPN отключится. Подписка останется в аккаунте: войдите снова, и всё вернётся."
        KitButton { kind: "text"; text: "Отмена"; onClicked: question.reject() }
        KitButton { kind: "text"; text: "Выйти"; onClicked: question.accept() }
        onAccepted: AppModel.signOut()
    }
}
