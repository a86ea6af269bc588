import QtQuick
import QtQuick.Controls
import Kolv

// One location: its mark, name and description, the add-on pill, the
// latency badge and the check of the one in use.
ItemDelegate {
    id: row
    required property string remarks
    required property string mark
    required property string name
    required property string description
    required property bool chosen
    required property bool stub
    required property bool offered
    required property var ping
    required property bool measuring
    signal tapped()

    readonly property string title: stub && name.indexOf(" · ") >= 0 ? name.slice(0, name.indexOf(" · ")) : name
    readonly property string subtitle: stub ? "Не подключено · отдельная опция" : description
    readonly property bool pinged: !stub && (ping !== undefined || measuring)
    // The name wins over the latency: when both do not fit on its line, the
    // latency goes under the name.
    readonly property bool badgeBelow: pinged
        && titleMetrics.advanceWidth > availableWidth - 42 - 10 - measured.implicitWidth - (chosen ? 20 + 8 : 0)
    // Measured outside the content, whose ids would undo its deferred making.
    readonly property font titleFont: Qt.font({ family: Theme.bodyFamily, pixelSize: Theme.sp(14),
                                                weight: chosen ? Font.Bold : Font.Medium })
    TextMetrics {
        id: titleMetrics
        font: row.titleFont
        text: row.title
    }
    PingBadge {
        id: measured
        visible: false
        ms: row.ping
    }

    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    padding: 8
    leftPadding: 10
    rightPadding: 10
    Accessible.role: Accessible.ListItem
    Accessible.name: name
    Accessible.selected: chosen
    onClicked: tapped()

    background: Rectangle {
        radius: 12
        color: row.chosen ? Tones.soft : row.pressed ? Theme.pressed : row.hovered ? Theme.hover : "transparent"
    }
    contentItem: Row {
        spacing: 10
        LocationMark {
            mark: row.mark
            size: 32
            opacity: row.stub ? 0.55 : 1
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            width: row.availableWidth - 42 - ends.width - (ends.width > 0 ? 10 : 0)
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: row.title
                textFormat: Text.PlainText
                // Between words only: a long name is cut with an ellipsis
                // rather than broken inside a word when the badge takes room.
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: row.stub ? Theme.onSurfaceVariant : Theme.onSurface
                font: row.titleFont
            }
            MutedText {
                width: parent.width
                visible: row.subtitle !== ""
                text: row.subtitle
                size: 12.5
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            PingBadge {
                visible: row.badgeBelow
                ms: row.ping
            }
        }
        Row {
            id: ends
            spacing: 8
            anchors.verticalCenter: parent.verticalCenter
            Pill {
                visible: row.stub && row.offered
                text: "Подключить"
                anchors.verticalCenter: parent.verticalCenter
            }
            PingBadge {
                visible: row.pinged && !row.badgeBelow
                ms: row.ping
                anchors.verticalCenter: parent.verticalCenter
            }
            Icon {
                visible: row.chosen
                name: "check_circle"
                size: 20
                color: Theme.tertiary
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
