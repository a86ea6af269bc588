import QtQuick
import Kolv

// The urgent notice of the release list. Its button shows only for a secure
// web page.
NewsCard {
    readonly property var notice: AppModel.urgent || ({})
    readonly property string url: typeof notice.url === "string" && notice.url.startsWith("https://") ? notice.url : ""
    function asText(v) { return v === undefined || v === null ? "" : String(v) }
    icon: "info"
    title: notice.title === undefined || notice.title === null ? "Важное сообщение" : asText(notice.title)
    text: asText(notice.text)
    actionLabel: url !== "" ? "Подробнее" : ""
    onActed: AppModel.launch(url)
    onClosed: AppModel.closeUrgent()
}
