import QtQuick
import Kolv
import "Pages.js" as Pages

// Balance, invitations and promo codes.
Column {
    id: block
    function open(file) { Pages.openOver(block, Qt.resolvedUrl(file)) }
    width: parent ? parent.width : 320

    Caption { text: "Кошелёк и бонусы"; width: parent.width }
    Rows {
        width: parent.width
        RowItem {
            icon: "account_balance_wallet"
            title: "Баланс"
            subtitle: "Пополнение, продления, история"
            trailing: Text {
                text: ShopData.rub(AppModel.balance)
                textFormat: Text.PlainText
                color: Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(15)
                font.weight: Font.Bold
            }
            action: function () { block.open("../shop/BalanceScreen.qml") }
        }
        RowItem {
            icon: "card_giftcard"
            title: "Пригласить и подарить"
            subtitle: "Ссылка для друзей, подарочные коды"
            action: function () { block.open("../account/InviteScreen.qml") }
        }
        RowItem {
            icon: "local_offer"
            title: "Промокоды"
            subtitle: "Ввести код, ваши скидки"
            action: function () { block.open("../shop/PromosScreen.qml") }
        }
    }
}
