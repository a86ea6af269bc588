import QtQuick
import QtQuick.Controls
import Kolv
import "Pages.js" as Pages

// The connection check for support: runs the model's report, shows it and
// copies it for the support chat. A report that comes after the page closed
// is dropped with the page.
Item {
    id: page
    property var report: null
    property int ask: 0
    readonly property bool checking: report === null

    function escaped(line) {
        return line.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }
    function check() {
        report = null
        ask = AppModel.diagnoseFor()
    }
    Component.onCompleted: {
        check()
        Qt.callLater(() => page.topInset = Pages.insetOf(page))
    }
    Connections {
        target: AppModel
        function onDiagnosed(asked, text) { if (asked === page.ask) page.report = text }
    }

    TextEdit { id: clip; visible: false; textFormat: TextEdit.PlainText }

    // Read once the page stands in its stack: the frame joins it after the
    // page is made.
    property int topInset: 0

    Column {
        id: head
        x: 16
        y: page.topInset
        width: page.width - 32
        PageTitle {
            title: "Диагностика"
            back: true
            onBackClicked: { const s = Pages.stackOf(page); if (s) s.pop() }
            IconButton {
                enabled: !page.checking
                Accessible.name: "Проверить ещё раз"
                tip: "Проверить ещё раз"
                glyph: "refresh"
                iconSize: 22
                onClicked: page.check()
            }
        }
        MutedText {
            width: parent.width
            leftPadding: 4
            bottomPadding: 12
            text: "Проверяем связь с серверами KOLV. В отчёте нет ваших ссылок и адресов: его можно спокойно отправить поддержке."
        }
    }

    Item {
        id: area
        x: 16
        y: head.y + head.height
        width: page.width - 32
        height: page.height - y - button.height - 16 - 28
        BusyIndicator { anchors.centerIn: parent; running: page.checking; visible: page.checking }
        AppCard {
            visible: !page.checking
            anchors.fill: parent
            Flickable {
                width: area.width - 32
                height: area.height - 32
                contentHeight: reportText.implicitHeight
                clip: true
                ScrollBar.vertical: KitScrollBar {}
                TextEdit {
                    id: reportText
                    width: parent.width
                    readOnly: true
                    selectByMouse: true
                    // Rich text only for its line height: every line is
                    // escaped, so the report stays the plain text it is.
                    textFormat: TextEdit.RichText
                    wrapMode: TextEdit.Wrap
                    text: page.report === null ? "" : page.report.split("\n").map(
                        l => "<p style=\"margin:0; line-height:150%\">" + (l === "" ? "&nbsp;" : page.escaped(l)) + "</p>").join("")
                    color: Theme.onSurface
                    font.family: Theme.bodyFamily
                    font.pixelSize: Theme.sp(13)
                    Accessible.name: "Отчёт"
                }
            }
        }
    }

    KitButton {
        id: button
        x: 16
        y: area.y + area.height + 16
        width: page.width - 32
        enabled: !page.checking
        text: "Скопировать и написать в поддержку"
        onClicked: {
            clip.text = page.report
            clip.selectAll()
            clip.copy()
            snack.show("Отчёт скопирован. Вставьте его в сообщение поддержке.")
            AppModel.launch(AppModel.supportUrl)
        }
    }

    KitSnack { id: snack }
}
