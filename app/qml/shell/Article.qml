import QtQuick
import Kolv

// One blog article: picture, title and its tag and date.
Item {
    id: row
    property var article: ({})
    property bool first: false
    property bool last: false
    function text(v) { return typeof v === "string" ? v : "" }
    readonly property string meta: {
        const parts = []
        if (text(article.tag) !== "") parts.push(article.tag)
        if (typeof article.date === "number" && article.date > 0) parts.push(Home.dayOf(new Date(article.date * 1000)))
        return parts.join(" · ")
    }
    width: parent ? parent.width : 320
    implicitHeight: Math.max(64, texts.implicitHeight) + 24
    Accessible.role: Accessible.Button
    Accessible.name: text(article.title)
    Accessible.onPressAction: AppModel.launch(text(article.url))
    // The keys press it as a click does.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (activeFocus) { AppModel.launch(text(article.url)) } else event.accepted = false }
    Keys.onEnterPressed: (event) => { if (activeFocus) { AppModel.launch(text(article.url)) } else event.accepted = false }
    Keys.onSpacePressed: (event) => { if (activeFocus) { AppModel.launch(text(article.url)) } else event.accepted = false }
    TapHandler { onTapped: AppModel.launch(row.text(row.article.url)) }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    Item {
        id: picture
        x: 16
        width: 64; height: 64
        anchors.verticalCenter: parent.verticalCenter
        // Through the app's picture provider (bounded, https only), decoded
        // at the size shown; never straight from the address.
        Image {
            id: thumb
            objectName: "thumb"
            readonly property string address: row.text(row.article.thumb)
            anchors.fill: parent
            source: address.startsWith("https://")
                    ? "image://picture/" + Math.round(14 * Screen.devicePixelRatio) + "/" + encodeURIComponent(address) : ""
            sourceSize.width: Math.round(64 * Screen.devicePixelRatio)
            sourceSize.height: Math.round(64 * Screen.devicePixelRatio)
            asynchronous: true
            fillMode: Image.PreserveAspectCrop
            visible: status === Image.Ready
            layer.enabled: visible
        }
        Tile { visible: thumb.status !== Image.Ready; size: 64; icon: "article" }
    }
    Column {
        id: texts
        x: picture.x + 64 + 14
        width: row.width - x - 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text { width: parent.width; text: row.text(row.article.title); maximumLineCount: 3; elide: Text.ElideRight; wrapMode: Text.Wrap; textFormat: Text.PlainText; color: Theme.onSurface; font.family: Theme.bodyFamily; font.pixelSize: Theme.sp(15); font.weight: Font.Medium }
        MutedText { visible: row.meta !== ""; width: parent.width; text: row.meta; size: 13 }
    }
}
