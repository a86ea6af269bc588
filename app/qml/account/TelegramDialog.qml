import QtQuick
import QtQuick.Controls
import Kolv

// The Telegram link: the code to pick in the bot, and a poll until the
// service says how it ended or the person cancels. A click outside does not
// close it; closing it in any way stops the poll.
AccountDialog {
    id: dialog
    property string token
    property string code
    property string bot
    signal finished(string word)
    keepOnOutside: true
    heading: "Привязать Telegram"
    onOpened: {
        link.start(token)
        Qt.callLater(() => AppModel.launch(dialog.bot))
    }
    // However it closes, the poll stops as the closing begins.
    onAboutToHide: link.stop()
    onClosed: link.stop()

    TelegramLink {
        id: link
        onFinished: (word) => { dialog.close(); dialog.finished(word) }
    }

    MutedText {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        color: Theme.onSurface
        size: 15
        text: "В боте KOLV нажмите «Старт» и выберите этот код:"
    }
    HeadText {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        size: 34
        font.weight: Font.Black
        font.letterSpacing: 6
        text: dialog.code
        textFormat: Text.PlainText
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        BusyIndicator { width: 20; height: 20; padding: 0; running: parent.visible && dialog.visible }
        MutedText { size: 14; text: "Ждём подтверждения"; anchors.verticalCenter: parent.verticalCenter }
    }
    buttons: [
        KitButton { kind: "text"; text: "Отмена"; onClicked: dialog.close() },
        KitButton { kind: "text"; text: "Открыть Telegram"; onClicked: AppModel.launch(dialog.bot) }
    ]
}
