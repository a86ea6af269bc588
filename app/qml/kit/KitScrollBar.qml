import QtQuick
import QtQuick.Controls
import Kolv

// The desktop scroll bar: thumb always shown, 7 thick, 3 from the side and
// 4 from the ends; it darkens while hovered or dragged.
ScrollBar {
    id: bar
    policy: ScrollBar.AlwaysOn
    hoverEnabled: true
    padding: 0
    leftPadding: orientation === Qt.Vertical ? 3 : 4
    rightPadding: leftPadding
    topPadding: orientation === Qt.Vertical ? 4 : 3
    bottomPadding: topPadding
    Accessible.name: "Прокрутка"
    readonly property bool thumbActive: hovered || pressed
    contentItem: Rectangle {
        implicitWidth: Theme.scrollThickness
        implicitHeight: Theme.scrollThickness
        radius: Theme.scrollRadius
        color: bar.thumbActive ? Theme.scrollThumbActive : Theme.scrollThumb
        visible: bar.size < 1
    }
    background: Item {}
}
