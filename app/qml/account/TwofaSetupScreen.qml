import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// Two-factor set-up: the key for the authenticator and its first code. It
// closes with the recovery codes once protection is on; the back arrow
// leaves it without them.
Item {
    id: page
    property string secret
    property string uri
    property AccountPage account: null
    property int topInset: 0
    property bool finished: false
    Component.onCompleted: Qt.callLater(() => page.topInset = Pages.insetOf(page))
    // Whichever way the page goes, the account page hears of it once.
    function leave(codes) {
        if (finished) return
        finished = true
        const a = account
        if (a) a.twofaSetUp(codes)
        const s = Pages.stackOf(page)
        if (s) s.pop()
    }
    Component.onDestruction: {
        if (finished) return
        finished = true
        const a = account
        if (a) a.twofaSetUp([])
    }

    TwofaSetup {
        id: setup
        onEnabled: (codes) => page.leave(codes)
    }
    Clip { id: clip }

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
                title: "Двухфакторная защита"
                back: true
                onBackClicked: page.leave([])
            }
            MutedText {
                width: parent.width
                size: 15
                text: "1. Добавьте ключ в приложение-аутентификатор: кнопкой ниже или вручную, скопировав ключ."
            }
            GlyphButton {
                width: parent.width
                glyph: "open_in_new"
                text: "Открыть в аутентификаторе"
                onClicked: setup.open(page.uri)
            }
            AppCard {
                width: parent.width
                Item {
                    width: parent.width
                    height: Math.max(keyText.implicitHeight, copyButton.implicitHeight)
                    TextEdit {
                        id: keyText
                        width: parent.width - copyButton.width - 8
                        anchors.verticalCenter: parent.verticalCenter
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        textFormat: TextEdit.PlainText
                        text: page.secret
                        color: Theme.onSurface
                        // The key's O is a letter (base32 has no 0): a face whose zero is dotted.
                        font.family: Theme.keyFamily
                        font.pixelSize: Theme.sp(16)
                        Accessible.name: "Ключ"
                    }
                    IconButton {
                        id: copyButton
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        Accessible.name: "Копировать"
                        tip: "Копировать"
                        glyph: "content_copy"
                        iconSize: 22
                        onClicked: { clip.put(setup.bareKey(page.secret)); snack.show("Ключ скопирован") }
                    }
                }
            }
            MutedText {
                width: parent.width
                size: 15
                text: "2. Введите шесть цифр, которые показывает аутентификатор."
            }
            AccountField {
                id: code
                width: parent.width
                placeholderText: "Код"
                inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
                onAccepted: if (!setup.busy) setup.enable(text)
            }
            Problem {
                visible: setup.error !== null
                width: parent.width
                text: setup.error || ""
            }
            KitButton {
                width: parent.width
                enabled: !setup.busy
                text: setup.busy ? "Минуту…" : "Включить"
                onClicked: setup.enable(code.text)
            }
            MutedText {
                width: parent.width
                size: 13
                text: "После включения другие устройства выйдут из аккаунта: войти снова можно будет с кодом. QR-код для другого телефона — в личном кабинете."
            }
        }
    }
    Snack { id: snack }
}
