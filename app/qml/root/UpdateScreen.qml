import QtQuick
import QtQuick.Controls
import Kolv

// Shown instead of everything else while this build may no longer run: the
// only way on is the update, or a word with support.
Rectangle {
    id: screen
    objectName: "updateScreen"
    color: Theme.scaffold
    property int topInset: 0

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.topMargin: screen.topInset
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 2 * 32)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: KitScrollBar {}

        Column {
            id: column
            width: Math.min(flick.width - 48, 440)
            x: (flick.width - width) / 2
            y: Math.max(32, (flick.height - implicitHeight) / 2)
            spacing: 16

            Wordmark {
                size: 30
                anchors.horizontalCenter: parent.horizontalCenter
            }
            HeadText {
                width: parent.width
                size: 24
                horizontalAlignment: Text.AlignHCenter
                text: "Пора обновиться"
            }
            MutedText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Эта версия приложения больше не поддерживается. Обновление займёт минуту."
            }
            UpdateCard {
                width: parent.width
            }
            KitButton {
                kind: "text"
                text: "Поддержка"
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: AppModel.launch(AppModel.supportUrl)
            }
        }
    }
}
