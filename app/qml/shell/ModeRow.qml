import QtQuick
import Kolv

// One choice of what goes through the tunnel.
Item {
    id: row
    property bool value
    property string title
    property string subtitle
    readonly property bool selected: AppModel.desktopProxy === value
    property bool first: false
    property bool last: false
    width: parent ? parent.width : 320
    implicitHeight: texts.implicitHeight + 26

    Accessible.role: Accessible.RadioButton
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: choose()
    // The keys press it as a click does.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (activeFocus) { choose() } else event.accepted = false }
    Keys.onEnterPressed: (event) => { if (activeFocus) { choose() } else event.accepted = false }
    Keys.onSpacePressed: (event) => { if (activeFocus) { choose() } else event.accepted = false }
    function choose() { if (!selected) AppModel.setDesktopProxy(value) }

    Rectangle {
        anchors.fill: parent
        visible: hover.hovered && !row.selected
        color: Theme.hover
        radius: (row.first || row.last) ? Theme.cardRadius : 0
    }
    HoverHandler { id: hover; cursorShape: row.selected ? Qt.ArrowCursor : Qt.PointingHandCursor }
    TapHandler { onTapped: row.choose() }

    // The app's one mark of a choice among several.
    ChoiceMark {
        id: mark
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        on: row.selected
    }
    Column {
        id: texts
        x: mark.x + mark.width + 14
        width: row.width - x - 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            width: parent.width
            text: row.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.onSurface
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.sp(16)
            font.weight: row.selected ? Font.DemiBold : Font.Medium
        }
        MutedText { width: parent.width; text: row.subtitle; size: 13.5 }
    }
}
