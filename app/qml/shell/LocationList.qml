import QtQuick
import QtQuick.Controls
import Kolv

// The subscription's locations: modes, countries and test servers, the
// search field once the list is long, latency badges and the one in use.
// Filtering and grouping are the C++ model's, so a keystroke costs the same
// for 50 or 5,000 locations.
Item {
    id: list
    property QtObject focusHandle: null
    property var shell: null
    signal chosen(string remarks)

    readonly property alias query: field.text
    readonly property alias rows: rows

    LocationListModel {
        id: rows
        source: AppModel
        query: field.text
    }

    Connections {
        target: list.focusHandle
        function onAsk() { if (field.visible) field.forceActiveFocus() }
    }

    KitField {
        id: field
        objectName: "locationSearch"
        visible: rows.total > 8
        size: 14.5
        implicitHeight: Math.max(44, Math.ceil(font.pixelSize * 1.35) + 20)
        height: visible ? implicitHeight : 0
        anchors.left: parent.left
        anchors.right: parent.right
        placeholderText: "Страна или город"
        leftPadding: 40
        rightPadding: text !== "" ? 40 : 12
        inputMethodHints: Qt.ImhNoPredictiveText
        EnterKey.type: Qt.EnterKeySearch
        Accessible.name: "Страна или город"
        Icon {
            name: "search"
            size: 20
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.onSurfaceVariant
        }
        IconButton {
            visible: field.text !== ""
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "Очистить"
            display: AbstractButton.IconOnly
            Accessible.name: "Очистить"
            tip: "Очистить"
            glyph: "close"
            iconSize: 18
            color: Theme.onSurfaceVariant
            onClicked: field.clear()
        }
        Keys.onEscapePressed: (event) => {
            if (field.text !== "") field.clear()
            else list.forceActiveFocus()
            event.accepted = true
        }
    }

    ListView {
        id: view
        objectName: "locationView"
        anchors.top: field.bottom
        anchors.topMargin: field.visible ? 8 : 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        model: rows
        spacing: 2
        reuseItems: false
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: KitScrollBar {}
        section.property: "section"
        section.delegate: Item {
            required property string section
            width: view.rowWidth
            height: caption.implicitHeight + 8
            Caption {
                id: caption
                y: 8
                width: parent.width
                text: parent.section
            }
        }
        // Rows keep clear of the scroll bar's thumb.
        readonly property real rowWidth: width - (contentHeight > height ? 12 : 0)
        delegate: LocationRow {
            width: view.rowWidth
            onTapped: {
                if (!stub) list.chosen(remarks)
                else list.wlp(remarks, description, offered)
            }
        }
    }

    MutedText {
        anchors.centerIn: view
        width: view.width - 24
        horizontalAlignment: Text.AlignHCenter
        visible: rows.count === 0
        text: rows.total > 0 ? "Ничего не нашлось" : "Список серверов пуст. Обновите его кнопкой над списком."
    }

    function wlp(remarks, description, offered) {
        if (offered) {
            if (shell) shell.open(Qt.resolvedUrl("../shop/WlpScreen.qml"), { uuid: AppModel.sub ? AppModel.sub.uuid : null })
            return
        }
        const m = /подключить:\s*(\S+)/.exec(description || "")
        wlpDialog.token = m ? m[1] : ""
        wlpDialog.open()
    }

    KitDialog {
        id: wlpDialog
        objectName: "wlpDialog"
        property string token
        heading: "Zizuz evirar+"
        body: "Отдельная платная опция для сетей, где обычные серверы не подключаются: например, когда мобильный оператор включил белые списки. Подключается в личном кабинете"
            + (token !== "" ? " " + token : "") + "."
        KitButton { kind: "text"; text: "Понятно"; onClicked: wlpDialog.accept() }
    }
}
