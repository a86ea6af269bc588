import QtQuick
import Kolv

// The newest message of the inbox.
NewsCard {
    required property var message
    readonly property var labels: ({ "section": "Открыть", "update": "Обновить", "url": "Подробнее" })
    icon: message.important ? "info" : "campaign"
    title: message.title
    text: message.text
    actionLabel: labels[message.action] || ""
    onActed: AppModel.openMessage(message.id)
    onClosed: AppModel.closeMessage(message.id)
}
