import QtQuick
import QtQuick.Controls
import Kolv

// The privacy page: the consent's facts again, the policy link and where an
// account is deleted. Opened from the account pages' privacy row.
Rectangle {
    id: privacy
    objectName: "privacyScreen"
    color: Theme.scaffold
    property int topInset: 0

    Rectangle {
        id: titleBar
        anchors.top: parent.top
        anchors.topMargin: privacy.topInset
        anchors.left: parent.left
        anchors.right: parent.right
        height: Theme.topBarHeight
        color: Theme.scaffold
        KitButton {
            id: back
            kind: "text"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: "Назад"
            contentItem: Icon { name: "arrow_back"; size: 22 }
            onClicked: privacy.StackView.view?.pop()
        }
        HeadText {
            anchors.left: back.right
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            size: 17
            text: "Конфиденциальность"
        }
    }

    Flickable {
        id: scroll
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: body.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: KitScrollBar {}

        Column {
            id: body
            y: 8
            width: Math.min(Theme.pageMaxWidth, scroll.width) - 40
            x: (scroll.width - width) / 2

            Facts {
                width: parent.width
                model: ConsentFacts.vpnFacts.concat(ConsentFacts.dataFacts)
            }
            Item { width: 1; height: 2 }
            Rows {
                width: parent.width
                RowItem {
                    icon: "description"
                    title: "Политика конфиденциальности"
                    action: () => AppModel.launch(AppModel.privacyUrl)
                }
            }
            Item { width: 1; height: 22 }
            MutedText {
                width: parent.width
                size: 14
                text: AppModel.session !== null
                    ? "Удалить аккаунт можно в профиле, раздел «Аккаунт»."
                    : "Вы вошли по ссылке подписки, без аккаунта. Чтобы удалить аккаунт, которому принадлежит подписка, войдите в него."
            }
        }
    }
}
