import QtQuick
import Kolv

// The desktop page frame: the page background over the whole area and the
// page centred in it, at most 720 wide. A page is given as content, or as a
// component with its properties (the page stack does so).
// A focus scope: the stack focuses the frame it shows, and the control the
// page focused as it was made keeps the keys.
FocusScope {
    id: frame
    default property alias content: column.data
    property Component page: null
    property var pageProperties: ({})
    property Item pageItem: null
    property alias color: background.color

    Rectangle {
        id: background
        anchors.fill: parent
        color: Theme.scaffold
    }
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
