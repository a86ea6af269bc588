import QtQuick
import Kolv

Column {
    property var panel
    width: 400
    spacing: 12
    padding: 24
    HeadText { text: "Подписки"; size: 17 }
    MutedText { text: "Выберите подписку" }
}
