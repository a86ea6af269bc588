import QtQuick
import Kolv

// The form's choice to attach the diagnostics report; a tap anywhere flips it.
AppCard {
    id: box
    property bool value: true
    property bool active: true
    signal flipped(bool value)
    width: parent ? parent.width : 320
    name: "Приложить отчёт диагностики"
    action: active ? function () { box.flipped(!box.value) } : null
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: value
    Row {
        width: parent.width
        spacing: 14
        CheckMark { on: box.value; anchors.verticalCenter: parent.verticalCenter }
        Column {
            width: parent.width - 22 - 14
            spacing: 2
            Text {
                width: parent.width
                text: "Приложить отчёт диагностики"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.onSurface
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.sp(15)
                font.weight: Font.Medium
            }
            MutedText {
                width: parent.width
                size: 13
                text: "Версия приложения, модель устройства и проверка связи с серверами. Ваших ссылок и адресов в нём нет."
            }
        }
    }
}
