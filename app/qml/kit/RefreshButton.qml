import QtQuick
import QtQuick.Controls
import Kolv

// The top bar's refresh button of the page it stands on; nothing when that
// page has no Refreshable.
Item {
    id: holder
    readonly property Refreshable page: {
        RefreshPages.changes  // follows registrations and busy changes
        return RefreshPages.forRoute(RefreshPages.routeOf(holder))
    }
    readonly property bool busy: page !== null && page.busy
    implicitWidth: page ? button.implicitWidth : 0
    implicitHeight: page ? button.implicitHeight : 0
    visible: page !== null

    ToolButton {
        id: button
        anchors.centerIn: parent
        enabled: !holder.busy
        hoverEnabled: true
        Accessible.name: "Обновить"
        ToolTip.visible: hovered
        ToolTip.delay: Theme.tooltipDelay
        ToolTip.text: "Обновить (" + "Ctrl+R" + ")"
        onClicked: if (holder.page) holder.page.refresh()
        contentItem: Item {
            implicitWidth: 22
            implicitHeight: 22
            Icon {
                anchors.centerIn: parent
                name: "refresh"
                size: 22
                visible: !holder.busy
            }
            BusyIndicator {
                anchors.centerIn: parent
                width: 18
                height: 18
                padding: 0
                visible: holder.busy
                running: holder.busy && holder.visible
            }
        }
    }
}
