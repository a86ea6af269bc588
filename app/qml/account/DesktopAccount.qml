import QtQuick
import QtQuick.Controls
import Kolv

// The account section's first page: the head card, the offers that apply,
// and for a signed-in person the subscriptions, wallet, add-ons and the web
// cabinet.
Item {
    id: page
    readonly property bool signedIn: AppModel.session !== null

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 4 + 28
        clip: true
        ScrollBar.vertical: KitScrollBar {}

        Column {
            id: column
            x: 16
            y: 4
            width: flick.width - 32

            PageTitle { title: "Аккаунт" }
            AccountCard {}

            // The offers: the shell asks for their states as the section is shown.
            Item { visible: AppModel.switchCard; width: 1; height: 10 }
            SwitchCard {}
            Item { visible: AppModel.channelOffer || AppModel.channelGot; width: 1; height: 10 }
            ChannelCard {}

            MutedText {
                visible: !page.signedIn
                width: parent.width
                topPadding: 14
                leftPadding: 4
                rightPadding: 4
                text: "С аккаунтом здесь появятся подписки, баланс, приглашения и промокоды."
            }

            Column {
                visible: page.signedIn
                width: parent.width
                Item { width: 1; height: 22 }
                SubsBlock {}
                Item { visible: AppModel.ownShop; width: 1; height: 22 }
                WalletBlock { visible: AppModel.ownShop }
                Item { visible: extras.has; width: 1; height: 22 }
                ExtrasBlock { id: extras; visible: has }
                Item { visible: AppModel.ownShop; width: 1; height: 22 }
                Rows {
                    visible: AppModel.ownShop
                    width: parent.width
                    CabinetRow {}
                }
            }
        }
    }
}
