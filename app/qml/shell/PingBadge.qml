import QtQuick
import QtQuick.Controls
import Kolv

// A row's latency: a spinner while measuring without a result, "нет ответа"
// for a failed probe, else the milliseconds coloured by how long they are.
Item {
    id: badge
    property var ms: undefined
    readonly property bool known: ms !== undefined && ms !== null
    implicitWidth: known ? label.implicitWidth : 16
    implicitHeight: known ? label.implicitHeight : 16
    BusyIndicator {
        anchors.fill: parent
        visible: !badge.known
        running: visible
        padding: 0
    }
    Text {
        id: label
        visible: badge.known
        text: !badge.known ? "" : badge.ms < 0 ? "нет ответа" : badge.ms + " мс"
        textFormat: Text.PlainText
        color: !badge.known || badge.ms < 0 ? Theme.onSurfaceVariant
             : badge.ms < 150 ? Theme.tertiary : badge.ms < 300 ? Tones.warn : Theme.error
        font.family: Theme.bodyFamily
        font.pixelSize: Theme.sp(12.5)
        font.weight: badge.ms < 0 ? Font.Normal : Font.DemiBold
    }
}
