import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kolv

// Offers the release the model holds, starts the self-update and follows
// its download: the button gives way to the percentage while one runs.
AppCard {
    id: card
    objectName: "updateCard"
    color: Theme.soft
    name: title.text

    readonly property var release: AppModel.release
    readonly property var progress: AppModel.updateProgress
    readonly property bool running: progress !== null && progress !== undefined
    readonly property string notes: release && typeof release.notes === "string" ? release.notes : ""
    readonly property var error: AppModel.updateError

    Column {
        width: card.width - 2 * card.padding
        spacing: 10

        RowLayout {
            width: parent.width
            spacing: 12
            HeadText {
                id: title
                Layout.fillWidth: true
                size: 16
                text: "Доступна версия " + AppModel.releaseName
            }
            KitButton {
                visible: !card.running
                compact: true
                text: "Обновить"
                onClicked: AppModel.installUpdate()
            }
            MutedText {
                objectName: "updatePercent"
                visible: card.running
                wrapMode: Text.NoWrap
                text: Math.round((card.running ? card.progress : 0) * 100) + "%"
                Accessible.name: text
            }
        }
        MutedText {
            width: parent.width
            visible: card.notes !== ""
            text: card.notes
        }
        ProgressBar {
            objectName: "updateBar"
            width: parent.width
            visible: card.running
            from: 0
            to: 1
            value: card.running && card.progress > 0 ? card.progress : 0
            indeterminate: card.running && !(card.progress > 0)
            Material.accent: Theme.accent
        }
        Problem {
            width: parent.width
            visible: card.error !== null && card.error !== undefined
            text: visible ? card.error : ""
        }
    }
}
