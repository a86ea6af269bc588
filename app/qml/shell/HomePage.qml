import QtQuick
import QtQuick.Controls
import Kolv

// The first page of the VPN section: the controls column (messages, the
// update offer, the connect button, the location in use, the mode switch
// and the subscription card) and the location panel beside it. It asks for
// latencies whenever new server data arrives and when the window comes back.
Item {
    id: home
    property int topInset: 0
    property QtObject locationsFocus: null
    property var shell: null

    // The server data last measured for (by its fetch time), none at start.
    property var measuredFor: null
    readonly property bool front: AppModel.inFront

    function measure() {
        if (!AppModel.hasData || !front) return
        const key = AppModel.dataAt
        if (key === measuredFor) return
        measuredFor = key
        AppModel.measurePings(false)
    }
    Connections {
        target: AppModel
        function onChanged() { home.measure(); home.syncCards() }
    }
    // Later, not inside the binding or the creation that got here: measuring
    // changes the model, which those bindings read.
    onFrontChanged: if (front) { measuredFor = null; Qt.callLater(measure) }
    Component.onCompleted: { syncCards(); Qt.callLater(measure) }

    // A card that arrives above the button waits while the person points
    // at it: it would move the button under the pointer.
    readonly property bool pointed: pointer.hovered
    property bool updateShown: false
    function syncCards() {
        if (!AppModel.updateAvailable || !pointed) updateShown = AppModel.updateAvailable
    }
    onPointedChanged: syncCards()

    readonly property real panelWidth: Math.max(300, Math.min(440, width * 0.42))

    Flickable {
        id: controls
        anchors.left: parent.left
        anchors.right: panel.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: home.topInset
        contentHeight: column.height + 28
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: KitScrollBar {}

        Item {
            id: column
            width: Math.min(440, controls.width - 32)
            x: (controls.width - width) / 2
            y: 12
            height: Math.max(controls.height - 28, top.height + middle.height + bottom.height + 24)

            Column {
                id: top
                width: parent.width
                spacing: 0
                // The news cards bring their own gaps.
                Loader {
                    id: news
                    width: parent.width
                    source: Qt.resolvedUrl("NewsCards.qml")
                    visible: status === Loader.Ready
                    height: visible && item ? (item as Item).implicitHeight : 0
                    onLoaded: item.hold = Qt.binding(() => home.pointed)
                }
                Loader {
                    id: update
                    width: parent.width
                    active: home.updateShown
                    source: Qt.resolvedUrl("../root/UpdateCard.qml")
                    visible: status === Loader.Ready
                    height: visible && item ? (item as Item).implicitHeight : 0
                }
                Item { width: 1; height: 10; visible: update.visible }
                PaymentCard { width: parent.width; shell: home.shell }
            }

            Column {
                id: middle
                width: parent.width
                y: top.height + Math.max(12, (parent.height - top.height - bottom.height - height) / 2)
                // Cards above the button take room from it.
                readonly property real cards: (news.item && news.item.showing ? 124 : 0) + (update.visible ? 66 : 0)
                // The pointer on the button or what lies round it.
                HoverHandler { id: pointer }
                readonly property real scale_: Home.buttonScale(controls.height, cards)
                Item {
                    width: parent.width
                    height: button.implicitHeight * middle.scale_
                    ConnectButton {
                        id: button
                        shell: home.shell
                        room: parent.width / middle.scale_
                        anchors.horizontalCenter: parent.horizontalCenter
                        scale: middle.scale_
                        transformOrigin: Item.Top
                    }
                }
                Item { width: 1; height: 12; visible: problem.visible }
                Problem {
                    id: problem
                    objectName: "homeNote"
                    visible: AppModel.note !== null
                    text: AppModel.note !== null ? AppModel.note : ""
                    center: true
                    x: 8
                    width: parent.width - 16
                }
                Item { width: 1; height: 12; visible: chip.visible }
                Rectangle {
                    id: chip
                    readonly property var where: AppModel.location
                    readonly property var named: where !== null ? Ui.locationName(where.remarks) : null
                    visible: where !== null
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(parent.width, chipRow.implicitWidth + 20)
                    height: 44
                    radius: 22
                    color: Theme.surfaceContainer
                    Row {
                        id: chipRow
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 9
                        LocationMark {
                            mark: chip.named !== null ? chip.named.mark : ""
                            size: 28
                            radius: 14
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            id: chipName
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, chip.parent.width - 60)
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                            text: chip.named === null ? "" : chip.named.name
                            color: Theme.onSurface
                            font.family: Theme.bodyFamily
                            font.pixelSize: Theme.sp(14.5)
                            font.weight: Font.DemiBold
                        }
                        MutedText {
                            readonly property string desc: chip.where !== null && chip.where.serverDescription ? chip.where.serverDescription : ""
                            visible: desc !== ""
                            // On the name's line, not centred on its own size.
                            anchors.baseline: chipName.baseline
                            width: Math.max(0, Math.min(implicitWidth, chip.parent.width - 60 - chipName.width - 37))
                            leftPadding: 0
                            text: desc
                            size: 13.5
                            wrapMode: Text.NoWrap
                            elide: Text.ElideRight
                        }
                    }
                }
                Item { width: 1; height: 14 }
            }

            Column {
                id: bottom
                width: parent.width
                anchors.bottom: parent.bottom
                spacing: 10
                ModeSwitch { width: parent.width }
                SubCard { width: parent.width; compact: true; shell: home.shell }
            }
        }
    }

    LocationPanel {
        id: panel
        objectName: "locationPanel"
        width: home.panelWidth
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.rightMargin: 12
        anchors.bottomMargin: 12
        anchors.topMargin: home.topInset > 0 ? home.topInset + 2 : 12
        focusHandle: home.locationsFocus
        shell: home.shell
    }
}
