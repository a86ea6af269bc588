import QtQuick
import Kolv

// A choice row of the form: the round mark, the title and a muted line.
Item {
    id: row
    property string title
    property string subtitle
    property bool on: false
    property bool first: false
    property bool last: false
    property bool active: true
    signal chosen()
    width: parent ? parent.width : 320
    implicitHeight: Math.max(texts.implicitHeight, 22) + 22

    Accessible.role: Accessible.RadioButton
    Accessible.name: title
    Accessible.checkable: true
    Accessible.checked: on
    Accessible.onPressAction: if (row.active) row.chosen()
    // The keys press it as a click does.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (activeFocus) { if (row.active) row.chosen() } else event.accepted = false }
    Keys.onEnterPressed: (event) => { if (activeFocus) { if (row.active) row.chosen() } else event.accepted = false }
    Keys.onSpacePressed: (event) => { if (activeFocus) { if (row.active) row.chosen() } else event.accepted = false }

    Item {
        anchors.fill: parent
        clip: true
        visible: row.active && (tap.pressed || hover.hovered)
        Rectangle {
            width: parent.width
            y: row.first ? 0 : -Theme.cardRadius
            height: parent.height + (row.first ? 0 : Theme.cardRadius) + (row.last ? 0 : Theme.cardRadius)
            radius: (row.first || row.last) ? Theme.cardRadius : 0
            antialiasing: true
            color: tap.pressed ? Theme.pressed : Theme.hover
        }
    }
    HoverHandler { id: hover; enabled: row.active; cursorShape: Qt.PointingHandCursor }
    TapHandler { id: tap; enabled: row.active; onTapped: row.chosen() }

    // The app's one mark of a choice among several.
    ChoiceMark {
        id: mark
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        on: row.on
    }
    Column {
        id: texts
        x: 16 + 22 + 14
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
            font.pixelSize: Theme.sp(15)
            font.weight: Font.Medium
        }
        MutedText {
            width: parent.width
            visible: row.subtitle !== ""
            text: row.subtitle
            size: 13
        }
    }
}
