import QtQuick
import Kolv

// The desktop page frame: the page background over the whole area and the
// page centred in it, at most 720 wide. A page is given as content, or as a
// component with its properties (the page stack does so).
Rectangle {
    id: frame
    default property alias content: column.data
    property Component page: null
    property var pageProperties: ({})
    property Item pageItem: null
    color: Theme.scaffold

    Item {
        id: column
        width: Math.min(frame.width, Theme.pageMaxWidth)
        height: frame.height
        anchors.horizontalCenter: parent.horizontalCenter
    }
    Component.onCompleted: {
        if (!page) return
        pageItem = page.createObject(column, pageProperties)
        if (pageItem) pageItem.anchors.fill = column
        else console.warn("kit: a page cannot be made:", page.errorString())
    }
}
