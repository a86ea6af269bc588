import QtQuick
import QtQuick.Controls
import Kolv

// The card of locations at the home page's right: the heading with the
// ping check and the list's reload, then the list (or why there is none).
Rectangle {
    id: panel
    property QtObject focusHandle: null
    property var shell: null
    radius: 20
    color: Theme.surfaceContainer
    readonly property bool loaded: AppModel.hasData

    function reload() { AppModel.refreshAndMeasure() }

    Item {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        height: Math.max(54, heading.implicitHeight + 16)
        HeadText {
            id: heading
            anchors.left: parent.left
            anchors.right: tools.left
            anchors.verticalCenter: parent.verticalCenter
            size: 15
            text: "Локации"
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            elide: Text.ElideRight
            MouseArea {
                id: headingArea
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.NoButton
            }
            Tip {
                visible: headingArea.containsMouse && list.rows.countLine !== ""
                text: list.rows.countLine
                delay: 0
            }
        }
        Row {
            id: tools
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            KitButton {
                id: pingButton
                visible: panel.loaded
                kind: "text"
                enabled: !AppModel.pinging
                text: AppModel.pinging ? "Проверяем…"
                    : panel.width >= 330 * Theme.textFactor ? "Проверить пинг" : "Пинг"
                onClicked: AppModel.measurePings(true)
                leftPadding: 10
                rightPadding: 10
                contentItem: Row {
                    spacing: 6
                    Icon { name: "speed"; size: 18; anchors.verticalCenter: parent.verticalCenter; color: Theme.onSurface }
                    Text {
                        text: pingButton.text
                        anchors.verticalCenter: parent.verticalCenter
                        color: Theme.onSurface
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.sp(14)
                        font.weight: Font.DemiBold
                    }
                }
            }
            IconButton {
                visible: !AppModel.noSub
                enabled: !AppModel.refreshing
                Accessible.name: "Обновить список серверов"
                tip: "Обновить список серверов"
                onClicked: panel.reload()
                glyph: "refresh"
                iconSize: 20
                busy: AppModel.refreshing
            }
        }
    }

    Column {
        anchors.centerIn: body
        width: body.width - 32
        visible: !panel.loaded
        spacing: 0
        Icon { name: "public"; size: 34; color: Theme.outline; anchors.horizontalCenter: parent.horizontalCenter }
        Item { width: 1; height: 12 }
        MutedText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            size: 14.5
            text: AppModel.noSub ? "Локации появятся вместе с подпиской"
                : AppModel.refreshing ? "Загружаем список серверов…"
                : AppModel.dataError !== null ? AppModel.dataError : "Списка серверов пока нет"
        }
        Item { width: 1; height: 14; visible: again.visible }
        KitButton {
            id: again
            kind: "outlined"
            visible: !AppModel.noSub && !AppModel.refreshing
            text: "Обновить"
            implicitHeight: 40
            anchors.horizontalCenter: parent.horizontalCenter
            onClicked: panel.reload()
        }
    }

    Item {
        id: body
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 8
        anchors.topMargin: 0
        LocationList {
            id: list
            anchors.fill: parent
            visible: panel.loaded
            focusHandle: panel.focusHandle
            shell: panel.shell
            onChosen: (remarks) => AppModel.chooseLocation(remarks)
        }
    }
}
