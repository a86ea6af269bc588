import QtQuick
import Kolv

// The newest message of the inbox.
NewsCard {
    required property var message
    readonly property var labels: ({ "section": "Открыть", "update": "Обновить", "url": "Подробнее" })
    icon: message.important ? "info" : "campaign"
    title: message.title
    text: message.text
    // Only the table's own entries: "constructor" or "toString" are no label.
    actionLabel: typeof message.action === "string"
        && Object.prototype.hasOwnProperty.call(labels, message.action) ? labels[message.action] : ""
    onActed: AppModel.openMessage(message.id)
    onClosed: AppModel.closeMessage(message.id)
}
