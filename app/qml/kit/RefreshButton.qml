import QtQuick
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

    IconButton {
        id: button
        anchors.centerIn: parent
        enabled: !holder.busy
        busy: holder.busy
        glyph: "refresh"
        text: "Обновить"
        tip: "Обновить (" + "Ctrl+R" + ")"
        onClicked: if (holder.page) holder.page.refresh()
    }
}
