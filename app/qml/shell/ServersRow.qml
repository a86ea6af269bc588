import QtQuick
import QtQuick.Controls
import Kolv

// A refresh of the server list, with what the list holds and its age.
RowItem {
    icon: "sync"
    title: "Обновить список серверов"
    subtitle: AppModel.refreshing ? "Обновляем…"
        : AppModel.dataError !== null ? AppModel.dataError
        : AppModel.serversLine
    trailing: AppModel.refreshing ? spinner : blank
    action: AppModel.refreshing ? null : function () { AppModel.refresh() }
    property Item spinner: BusyIndicator { width: 18; height: 18; running: visible; padding: 0 }
    property Item blank: Item { width: 0; height: 0 }
}
