import QtQuick
import QtQuick.Controls
import Kolv

// The news switch.
RowItem {
    icon: "notifications"
    title: "Новости"
    subtitle: AppModel.newsOn ? "Уведомления о новостях сервиса и акциях" : "Только важные сообщения и новые версии"
    trailing: KitSwitch {
        checked: AppModel.newsOn
        Accessible.name: "Новости"
        onToggled: { AppModel.setNewsOn(checked); checked = Qt.binding(() => AppModel.newsOn) }
    }
    action: function () { AppModel.setNewsOn(!AppModel.newsOn) }
}
