import QtQuick
import Kolv
import "Pages.js" as Pages

// Add-ons: the white-lists mode and routers. The account page shows the
// block only when has holds.
Column {
    id: block
    readonly property bool wlpShown: AppModel.wlpOffer && AppModel.sub !== null
    readonly property bool routersShown: AppModel.routersOffer === true
    readonly property bool has: wlpShown || routersShown
    width: parent ? parent.width : 320

    Caption { text: "Дополнительно"; width: parent.width }
    Rows {
        width: parent.width
        RowItem {
            visible: block.wlpShown
            icon: "bolt"
            title: "Zizuz evirar+"
            subtitle: AppModel.sub !== null && AppModel.sub.wlp ? "Включены · устройства, трафик, страна" : "Режим для сетей с белыми списками"
            action: function () { Pages.openOver(block, Qt.resolvedUrl("../shop/WlpScreen.qml"), { uuid: AppModel.sub.uuid }) }
        }
        RowItem {
            visible: block.routersShown
            icon: "router"
            title: "Роутеры"
            subtitle: "VPN для всех устройств дома"
            action: function () { Pages.openOver(block, Qt.resolvedUrl("../routers/RoutersScreen.qml")) }
        }
    }
}
