import QtQuick
import QtQuick.Controls
import Kolv

// The subscriptions panel: choose or renew each one, the add-on, and
// another subscription. At most 75 % of the window high; the rest scrolls.
Flickable {
    id: scroller
    property var panel: null
    property var shell: null
    width: parent ? parent.width : 420
    implicitHeight: Math.min(content.implicitHeight,
                             (Window.window ? Window.window.height : 800) * 0.75 - 30)
    contentHeight: content.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: KitScrollBar {}

    Column {
        id: content
        SubRows { id: subRows }
        readonly property var current: AppModel.sub
        width: scroller.width
        spacing: 12
        padding: 20

        function close() { if (scroller.panel) scroller.panel.done(undefined) }

        HeadText {
            width: content.width - 40
            size: 20
            text: subRows.count <= 1 ? "Подписка" : "Подписки"
        }
        MutedText {
            width: content.width - 40
            visible: subRows.count >= 2
            text: "Приложение подключается с выбранной. У каждой свой срок и свои устройства."
        }
        Rows {
            width: content.width - 40
            LazyRows {
                model: subRows
                delegate: RowItem {
                    id: subRow
                    required property var entry
                    readonly property var modelData: entry
                    readonly property bool mine: content.current !== null && content.current.uuid === modelData.uuid
                    // Ended or three days or fewer: the line warns.
                    readonly property bool ending: !modelData.ok || modelData.days <= 3
                    icon: mine ? "radio_button_checked" : "radio_button_unchecked"
                    iconColor: mine ? Theme.tertiary : Theme.outline
                    title: modelData.name !== "" ? modelData.name : "Подписка"
                    titleLines: 1
                    subtitle: Home.subLine(modelData)
                    subtitleColor: ending ? Theme.error : Theme.mutedColor
                    action: function () { content.close(); AppModel.chooseSub(subRow.modelData.uuid) }
                    trailing: KitButton {
                        kind: "text"
                        text: "Продлить"
                        onClicked: { content.close(); if (scroller.shell) scroller.shell.openShop(subRow.modelData.uuid) }
                    }
                }
            }
            RowItem {
                visible: AppModel.wlpOffer && content.current !== null
                icon: "bolt"
                title: "Zizuz evirar+"
                subtitle: content.current !== null && content.current.wlp
                    ? "Включены" + (subRows.count >= 2 ? " для выбранной" : "") + " · устройства, трафик, страна"
                    : "Отдельный режим, когда обычные серверы не подключаются"
                action: function () {
                    content.close()
                    if (scroller.shell) scroller.shell.open(Qt.resolvedUrl("../shop/WlpScreen.qml"), { uuid: content.current.uuid })
                }
            }
            RowItem {
                icon: "add_circle"
                title: "Ещё одна подписка"
                subtitle: "Например, для близких: свой срок и свои устройства"
                action: function () { content.close(); if (scroller.shell) scroller.shell.openShop() }
            }
        }
    }
}
