import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// Linking an e-mail: a letter with a code, then the code. It closes with
// the service's word once linked; the back arrow leaves it with nothing.
Item {
    id: page
    property AccountPage account: null
    property int topInset: 0
    Component.onCompleted: Qt.callLater(() => page.topInset = Pages.insetOf(page))

    EmailLink {
        id: link
        onLinked: (word) => {
            const a = page.account
            if (a) a.emailLinked(word)
            const s = Pages.stackOf(page)
            if (s) s.pop()
        }
        onSentChanged: if (sent) Qt.callLater(() => codeField.forceActiveFocus())
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.topMargin: page.topInset
        contentHeight: column.implicitHeight + 28
        clip: true
        ScrollBar.vertical: KitScrollBar {}
        Column {
            id: column
            x: 16
            width: flick.width - 32
            spacing: 14
            PageTitle {
                title: "Привязать почту"
                back: true
                onBackClicked: { const s = Pages.stackOf(page); if (s) s.pop() }
            }
            MutedText {
                width: parent.width
                size: 15
                text: link.sent ? "Код отправлен на " + address.text.trim() + ". Письмо может идти пару минут; проверьте и «Спам»."
                                : "Пришлём код на эту почту."
            }
            AccountField {
                id: address
                width: parent.width
                focusAtStart: true
                enabled: !link.sent
                placeholderText: "Почта"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                onAccepted: link.send(text)
            }
            AccountField {
                id: codeField
                visible: link.sent
                width: parent.width
                placeholderText: "Код из письма"
                inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
                onAccepted: link.confirm(address.text, text)
            }
            Problem {
                visible: link.error !== null
                width: parent.width
                text: link.error || ""
            }
            KitButton {
                width: parent.width
                enabled: !link.busy
                text: link.busy ? "Минуту…" : link.sent ? "Привязать" : "Получить код"
                onClicked: link.sent ? link.confirm(address.text, codeField.text) : link.send(address.text)
            }
            KitButton {
                visible: link.sent
                anchors.horizontalCenter: parent.horizontalCenter
                kind: "text"
                enabled: !link.busy
                text: "Другая почта"
                onClicked: { codeField.text = ""; link.other() }
            }
        }
    }
}
