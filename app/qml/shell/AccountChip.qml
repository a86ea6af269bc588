import QtQuick
import QtQuick.Controls
import Kolv

// The account at the bottom of the sidebar: avatar, name and the state of
// the subscription; opens the subscriptions panel or the account section.
AbstractButton {
    id: chip
    readonly property bool signedIn: AppModel.session !== null
    // Counted by rows that follow the model: reading AppModel.subs would
    // make a script copy of every subscription after each refresh.
    SubRows { id: subRows }
    readonly property bool hasSubs: signedIn && subRows.count > 0
    readonly property var days: AppModel.daysLeft
    readonly property var status: {
        if (AppModel.noSub) return { text: "Без подписки", color: Theme.onSurfaceVariant }
        if (AppModel.blocked !== null) return { text: AppModel.blocked, color: Theme.error }
        if (days === null)
            return { text: chip.signedIn || AppModel.hasData ? "Подписка активна" : "Загружаем…",
                     color: Theme.onSurfaceVariant }
        let text
        if (subRows.count >= 2 && AppModel.sub !== null)
            text = (AppModel.sub.name !== "" ? AppModel.sub.name : "Подписка") + " · " + ShopData.days(days)
        else
            text = days === 0 ? "Заканчивается сегодня" : "Осталось " + ShopData.days(days)
        return { text: text,
                 color: days <= 3 ? Theme.error : days <= 5 ? Tones.warn : Theme.onSurfaceVariant }
    }
    hoverEnabled: true
    implicitHeight: Math.max(56, row.implicitHeight + 16)
    Accessible.role: Accessible.Button
    Accessible.name: hasSubs ? "Подписки" : "Аккаунт"

    background: Rectangle {
        radius: 14
        color: chip.pressed ? Theme.pressed : chip.hovered ? Theme.hover : "transparent"
    }
    contentItem: Row {
        id: row
        spacing: 10
        leftPadding: 8
        rightPadding: 8
        Rectangle {
            width: 32; height: 32; radius: 16
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.accent
            Text {
                anchors.centerIn: parent
                visible: chip.signedIn && AppModel.accountName !== ""
                text: AppModel.accountName !== "" ? Ui.firstGrapheme(AppModel.accountName) : ""
                color: "#FF0B0B0F"
                font.family: Theme.bodyFamily
                font.pixelSize: 15
                font.weight: Font.Bold
            }
            Icon {
                anchors.centerIn: parent
                visible: !chip.signedIn || AppModel.accountName === ""
                name: chip.signedIn ? "person" : "link"
                size: 18
                color: "#FF0B0B0F"
            }
        }
        Column {
            width: chip.width - 32 - 18 - 16 - 20
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: !chip.signedIn ? "Вход по ссылке" : AppModel.accountName === "" ? "Аккаунт KOLV" : AppModel.accountName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(14)
                font.weight: Font.DemiBold
            }
            Text {
                width: parent.width
                text: chip.status.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: chip.status.color
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(12.5)
            }
        }
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: chip.hasSubs ? "unfold_more" : "chevron_right"
            size: 18
            color: Theme.onSurfaceVariant
        }
    }
}
