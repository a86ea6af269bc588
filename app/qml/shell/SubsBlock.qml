import QtQuick
import QtQuick.Controls
import Kolv
import "Pages.js" as Pages

// The account's subscriptions: one row each, the current one marked, and a
// row to add one.
Column {
    id: block
    // Rows made only for the subscriptions in view: thousands of them cost
    // what a screenful does.
    SubRows { id: subRows }
    readonly property var current: AppModel.sub
    readonly property string starter: typeof AppModel.starterTitle === "string" ? AppModel.starterTitle : ""
    function openShop(uuid) {
        Pages.openOver(block, Qt.resolvedUrl("../shop/ShopScreen.qml"), { uuid: uuid === undefined ? null : uuid })
    }
    function line(s) {
        if (!s.ok) return s.days > 0 ? s.status_text : "Закончилась"
        let text = "Осталось " + ShopData.days(s.days)
        if (s.expire_at) text += " · до " + Home.dayOf(s.expire_at)
        if (s.play === "active") text += " · продлевает Google Play"
        else if (s.play === "canceled") text += " · продление в Google Play отменено"
        else if (s.autorenew) text += " · автопродление"
        return text
    }
    width: parent ? parent.width : 320

    Caption { text: "Подписки"; width: parent.width }
    Rows {
        width: parent.width
        LazyRows {
            model: subRows
            delegate: Item {
                id: row
                required property var entry
                readonly property var modelData: entry
                readonly property bool isCurrent: block.current !== null && block.current.uuid === modelData.uuid
                readonly property bool attention: !modelData.ok || modelData.days <= 3
                readonly property string title: modelData.name === "" || subRows.count === 1 ? "Подписка" : modelData.name
                property bool first: false
                property bool last: false
                function open() { Pages.openOver(block, Qt.resolvedUrl("../shop/SubScreen.qml"), { uuid: modelData.uuid }) }
                width: parent ? parent.width : 320
                implicitHeight: Math.max(texts.implicitHeight, 44) + 22
                Accessible.role: Accessible.Button
                Accessible.name: title
                Accessible.description: status.text
                Accessible.onPressAction: open()
                // The keys press it as a click does.
                activeFocusOnTab: true
                Keys.onReturnPressed: (event) => { if (activeFocus) { open() } else event.accepted = false }
                Keys.onEnterPressed: (event) => { if (activeFocus) { open() } else event.accepted = false }
                Keys.onSpacePressed: (event) => { if (activeFocus) { open() } else event.accepted = false }

                Item {
                    anchors.fill: parent
                    clip: true
                    visible: tap.pressed || hover.hovered
                    Rectangle {
                        width: parent.width
                        y: row.first ? 0 : -Theme.cardRadius
                        height: parent.height + (row.first ? 0 : Theme.cardRadius) + (row.last ? 0 : Theme.cardRadius)
                        radius: (row.first || row.last) ? Theme.cardRadius : 0
                        antialiasing: true
                        color: tap.pressed ? Theme.pressed : Theme.hover
                    }
                }
                HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
                TapHandler { id: tap; onTapped: row.open() }

                IconButton {
                    id: radio
                    x: 4
                    width: 44
                    height: 44
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.name: row.isCurrent ? "Подключаться с этой подпиской" : "Выбрать для этого устройства"
                    tip: Accessible.name
                    glyph: row.isCurrent ? "radio_button_checked" : "radio_button_unchecked"
                    iconSize: 22
                    color: row.isCurrent ? Theme.tertiary : Theme.outline
                    onClicked: AppModel.chooseSub(row.modelData.uuid)
                }
                Column {
                    id: texts
                    x: 50
                    width: end.x - x - 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text {
                        width: parent.width
                        text: row.title
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        color: Theme.onSurface
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.sp(15)
                        font.weight: Font.Medium
                    }
                    MutedText {
                        id: status
                        width: parent.width
                        size: 13
                        text: block.line(row.modelData)
                        color: row.attention ? Theme.error : Theme.mutedColor
                    }
                }
                Item {
                    id: end
                    anchors.right: parent.right
                    anchors.rightMargin: row.attention ? 8 : 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: row.attention ? renew.width : chevron.width
                    height: row.attention ? renew.height : chevron.height
                    KitButton {
                        id: renew
                        visible: row.attention
                        kind: "text"
                        text: "Продлить"
                        onClicked: block.openShop(row.modelData.uuid)
                    }
                    Icon {
                        id: chevron
                        visible: !row.attention
                        name: "chevron_right"
                        color: Theme.onSurfaceVariant
                    }
                }
            }
        }
        RowItem {
            visible: AppModel.ownShop || subRows.count === 0
            icon: "add_circle"
            title: subRows.count > 0 ? "Ещё одна подписка" : block.starter !== "" ? block.starter : "Оформить подписку"
            action: function () { block.openShop() }
        }
    }
}
