import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv

// One promo code of the account: its state's icon, title, code and note,
// and "Применить" for a code that can be applied from the list.
Item {
    id: row
    required property var promo
    required property bool busy      // this row's code is being applied
    required property bool anyBusy   // some code is being applied
    signal apply(string code)
    property bool first: false
    property bool last: false
    readonly property string promoState: typeof promo.state === "string" ? promo.state : ""
    readonly property string code: typeof promo.code === "string" ? promo.code : ""
    readonly property string title: typeof promo.title === "string" && promo.title !== "" ? promo.title : code
    width: parent ? parent.width : implicitWidth
    implicitHeight: line.implicitHeight + 24
    opacity: promoState === "used" || promoState === "expired" ? 0.7 : 1
    Accessible.name: title

    RowLayout {
        id: line
        x: 16
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14
        Icon {
            Layout.alignment: Qt.AlignVCenter
            size: 20
            name: row.promoState === "waiting" ? "check_circle"
                : row.promoState === "used" ? "task_alt"
                : row.promoState === "expired" ? "timer_off" : "sell"
            color: row.promoState === "waiting" ? Theme.tertiary
                : row.promoState === "used" || row.promoState === "expired" ? Theme.mutedColor : Theme.onSurface
        }
        Column {
            Layout.fillWidth: true
            spacing: 2
            Text {
                width: parent.width
                text: row.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(15)
                font.weight: Font.DemiBold
            }
            Text {
                text: row.code
                textFormat: Text.PlainText
                color: Theme.mutedColor
                font.family: "monospace"
                font.pixelSize: Theme.sp(12)
                font.letterSpacing: 1
            }
            MutedText {
                width: parent.width
                visible: text !== ""
                text: typeof row.promo.note === "string" ? row.promo.note : ""
                size: 13
            }
        }
        BusyIndicator {
            visible: row.promo.apply === true && row.busy
            running: visible
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }
        KitButton {
            visible: row.promo.apply === true && !row.busy
            kind: "text"
            text: "Применить"
            enabled: !row.anyBusy
            onClicked: row.apply(row.code)
        }
        Pill {
            visible: row.promo.apply !== true && row.promoState === "waiting"
            text: "Применён"
            color: Qt.alpha(Theme.tertiary, Theme.dark ? 0.22 : 0.18)
            textColor: Theme.tertiary
        }
    }
}
