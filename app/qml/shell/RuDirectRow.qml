import QtQuick
import QtQuick.Controls
import Kolv

// Russian sites around the tunnel.
RowItem {
    readonly property var where: AppModel.location
    icon: "alt_route"
    title: "Российские сайты напрямую"
    subtitle: {
        const parts = [AppModel.ruDirect
            ? "Госуслуги, банки и другие российские сайты идут мимо VPN и открываются как обычно."
            : "Российские сайты идут через VPN и видят адрес выбранной страны. Банки и Госуслуги так могут не открыться."]
        if (!AppModel.ruDirectApplies && where)
            parts.push("Для локации «" + where.remarks + "» не действует.")
        if (AppModel.ruDirectPending)
            parts.push("В подписку запишем, когда появится связь с кабинетом.")
        return parts.join(" ")
    }
    trailing: KitSwitch {
        checked: AppModel.ruDirect
        Accessible.name: "Российские сайты напрямую"
        onToggled: { AppModel.setRuDirect(checked); checked = Qt.binding(() => AppModel.ruDirect) }
    }
    action: function () { AppModel.setRuDirect(!AppModel.ruDirect) }
}
