import QtQuick
import QtQuick.Controls
import Kolv

// One list row: icon, title and subtitle, and an end element (the given
// trailing item, else a chevron when the row has an action). A trailing
// button moves under the text when the row is narrow.
Item {
    id: row
    property string icon
    property string title
    property string subtitle
    property Item trailing: null
    property var action: null
    property color color: Theme.onSurface
    // The icon's own colour (a radio mark) and the subtitle's (a warning).
    property color iconColor: color
    property color subtitleColor: Theme.mutedColor
    // A line under the subtitle in the warning tone (a balance too low for
    // the renewal), inside the row's card.
    property string note
    // 0: the title wraps; 1: one line with an ellipsis.
    property int titleLines: 0
    // Set by Rows, so the hover overlay follows the card's corners.
    property bool first: false
    property bool last: false

    readonly property bool tappable: typeof action === "function"
    readonly property bool overlayShown: tappable && (tap.pressed || hover.hovered)
    readonly property bool trailingIsButton: trailing !== null
        && (trailing instanceof Button || trailing instanceof ToolButton || trailing instanceof IconButton
            || trailing instanceof RoundButton)
    readonly property bool narrow: trailingIsButton
        && Ui.rowNarrow(width - 32, Theme.textFactor)

    width: parent ? parent.width : implicitWidth
    implicitWidth: 320
    implicitHeight: Math.max(texts.implicitHeight, 20, endSlot.implicitHeight) + 22

    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.onPressAction: if (tappable) row.action()

    // The end element is re-parented by hand (it moves under the text when
    // narrow); a replaced one is taken out, so ends never stack. The names
    // are the kit's own so a row's page can't hide them.
    property bool kitReady: false
    property Item kitShown: null
    onTrailingChanged: kitPlaceEnd()
    onNarrowChanged: kitPlaceEnd()
    Component.onCompleted: { kitReady = true; kitPlaceEnd() }
    function kitPlaceEnd() {
        if (!kitReady) return
        const t = trailing
        if (kitShown !== null && kitShown !== t) kitShown.parent = null
        kitShown = t
        if (!t) return
        // A switch in a row that toggles it is the row's: one Tab stop,
        // the row's, whose Enter and Space toggle it.
        if (t instanceof Switch)
            t.focusPolicy = Qt.binding(function () { return row.tappable ? Qt.NoFocus : Qt.StrongFocus })
        if (narrow) {
            t.parent = underSlot
            t.x = -12
            t.y = 4
        } else {
            t.parent = endSlot
            t.x = 0
            t.y = Qt.binding(function () { return (endSlot.height - t.height) / 2 })
        }
    }

    // Hover overlay, clipped to the row with the card's radius on outer ends.
    Item {
        anchors.fill: parent
        clip: true
        visible: row.overlayShown
        Rectangle {
            x: 0
            width: parent.width
            y: row.first ? 0 : -Theme.cardRadius
            height: parent.height + (row.first ? 0 : Theme.cardRadius) + (row.last ? 0 : Theme.cardRadius)
            radius: (row.first || row.last) ? Theme.cardRadius : 0
            antialiasing: true
            color: tap.pressed ? Theme.pressed : Theme.hover
        }
    }
    // The keys press it as a click does.
    activeFocusOnTab: row.tappable
    Keys.onReturnPressed: (event) => { if (row.activeFocus && row.tappable) { row.action() } else event.accepted = false }
    Keys.onEnterPressed: (event) => { if (row.activeFocus && row.tappable) { row.action() } else event.accepted = false }
    Keys.onSpacePressed: (event) => { if (row.activeFocus && row.tappable) { row.action() } else event.accepted = false }
    HoverHandler { id: hover; enabled: row.tappable; cursorShape: Qt.PointingHandCursor }
    TapHandler { id: tap; enabled: row.tappable; onTapped: row.action() }

    Icon {
        id: lead
        name: row.icon
        size: 20
        color: row.iconColor
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        visible: row.icon !== ""
    }
    Column {
        id: texts
        x: 16 + 20 + 14
        width: endSlot.x - x - (endSlot.width > 0 ? 12 : 0)
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            width: parent.width
            text: row.title
            textFormat: Text.PlainText
            wrapMode: row.titleLines === 1 ? Text.NoWrap : Text.Wrap
            maximumLineCount: row.titleLines > 0 ? row.titleLines : 1000
            elide: row.titleLines > 0 ? Text.ElideRight : Text.ElideNone
            color: row.color
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.sp(15)
            font.weight: Font.Medium
        }
        MutedText {
            width: parent.width
            visible: row.subtitle !== ""
            text: row.subtitle
            color: row.subtitleColor
            size: 13
        }
        Text {
            width: parent.width
            visible: row.note !== ""
            text: row.note
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Tones.warn
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.sp(13)
        }
        Item {
            id: underSlot
            visible: row.narrow
            width: parent.width
            height: row.narrow && row.trailing ? row.trailing.height + 8 : 0
        }
    }
    Item {
        id: endSlot
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        height: parent.height
        width: row.trailing && !row.narrow ? row.trailing.width
             : (chevron.visible ? chevron.width : 0)
        implicitHeight: row.trailing && !row.narrow ? row.trailing.height : 0
        Icon {
            id: chevron
            name: "chevron_right"
            color: Theme.onSurfaceVariant
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            visible: row.tappable && row.trailing === null
        }
    }
}
