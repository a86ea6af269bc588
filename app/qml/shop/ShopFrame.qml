import QtQuick
import QtQuick.Controls
import Kolv

// A shop page: a scrolling body and a fixed footer under it behind a thin
// border, both centred and at most 520 wide.
Item {
    id: frame
    default property alias body: bodyColumn.data
    property alias footer: footerColumn.data

    Flickable {
        id: scroller
        anchors.top: parent.top
        anchors.bottom: footerBar.top
        width: parent.width
        contentWidth: width
        contentHeight: bodyColumn.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: KitScrollBar {}
        Column {
            id: bodyColumn
            width: Math.min(520, frame.width - 32)
            x: (frame.width - width) / 2
            y: 8
            spacing: 12
        }
    }
    Rectangle {
        id: footerBar
        anchors.bottom: parent.bottom
        width: parent.width
        height: footerColumn.implicitHeight + 28
        color: Theme.scaffold
        Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
        Column {
            id: footerColumn
            width: Math.min(520, frame.width - 32)
            x: (frame.width - width) / 2
            y: 14
            spacing: 10
        }
    }
}
