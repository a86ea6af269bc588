import QtQuick
import Kolv

// A how-to guide, closed at first; its title row opens and closes it.
Column {
    id: guide
    property string icon
    property string title
    property var paragraphs: []
    property bool opened: false
    width: parent ? parent.width : 320
    spacing: 8
    Item {
        width: parent.width
        height: 32
        Accessible.role: Accessible.Button
        Accessible.name: guide.title
        Accessible.onPressAction: guide.opened = !guide.opened
        // The keys press it as a click does.
        activeFocusOnTab: true
        Keys.onReturnPressed: (event) => { if (activeFocus) { guide.opened = !guide.opened } else event.accepted = false }
        Keys.onEnterPressed: (event) => { if (activeFocus) { guide.opened = !guide.opened } else event.accepted = false }
        Keys.onSpacePressed: (event) => { if (activeFocus) { guide.opened = !guide.opened } else event.accepted = false }
        TapHandler { onTapped: guide.opened = !guide.opened }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        Icon { name: guide.icon; size: 20; anchors.verticalCenter: parent.verticalCenter }
        Text {
            x: 32
            width: parent.width - 64
            anchors.verticalCenter: parent.verticalCenter
            text: guide.title
            textFormat: Text.PlainText
            color: Theme.onSurface
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.sp(15)
            font.weight: Font.DemiBold
        }
        Icon { name: guide.opened ? "expand_less" : "expand_more"; size: 20; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; color: Theme.onSurfaceVariant }
    }
    Repeater {
        model: guide.opened ? guide.paragraphs : []
        delegate: MutedText { required property var modelData; x: 32; width: guide.width - 32; text: modelData; size: 14 }
    }
}
