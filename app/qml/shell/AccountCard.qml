import QtQuick
import QtQuick.Controls
import Kolv
import "Pages.js" as Pages

// The account's head card: who is signed in, or the link-only use with the
// way to sign in.
Column {
    id: head
    readonly property bool signedIn: AppModel.session !== null
    readonly property string name: AppModel.accountName
    readonly property string second: {
        if (!signedIn) return "Без аккаунта: только подключение"
        const parts = []
        if (AppModel.accountEmail !== "" && AppModel.accountEmail !== name) parts.push(AppModel.accountEmail)
        if (AppModel.hasTelegram) parts.push("Telegram привязан")
        return parts.length > 0 ? parts.join(" · ") : "Аккаунт KOLV"
    }
    // The first character as a person sees it: a code point with the marks,
    // selectors and joined parts that belong to it.
    function firstGrapheme(text) {
        const points = Array.from(text)
        if (points.length === 0) return ""
        let out = points[0]
        for (let i = 1; i < points.length; ++i) {
            const c = points[i].codePointAt(0)
            const joins = (c >= 0x300 && c <= 0x36f) || c === 0xfe0e || c === 0xfe0f
                || (c >= 0x1f3fb && c <= 0x1f3ff) || c === 0x200d || (c >= 0xe0020 && c <= 0xe007f)
            if (joins) out += points[i]
            else if (points[i - 1] === "\u200d") out += points[i]
            else break
        }
        return out.toUpperCase()
    }
    width: parent ? parent.width : 320
    spacing: 12

    AppCard {
        width: parent.width
        name: head.signedIn ? (head.name !== "" ? head.name : "Аккаунт KOLV") : "Вход по ссылке"
        action: head.signedIn ? function () { Pages.openOver(head, Qt.resolvedUrl("../account/AccountScreen.qml")) } : null
        Item {
            width: parent.width
            height: Math.max(48, texts.implicitHeight)
            Rectangle {
                id: avatar
                width: 48; height: 48; radius: 24
                anchors.verticalCenter: parent.verticalCenter
                color: Theme.accent
                Text {
                    anchors.centerIn: parent
                    visible: head.signedIn && head.name !== ""
                    text: head.firstGrapheme(head.name)
                    textFormat: Text.PlainText
                    color: Theme.onPrimary
                    font.family: Theme.bodyFamily
                    font.pixelSize: Theme.sp(20)
                    font.weight: Font.Bold
                }
                Icon {
                    anchors.centerIn: parent
                    visible: !head.signedIn || head.name === ""
                    name: "link"
                    size: 24
                    color: Theme.onPrimary
                }
            }
            Column {
                id: texts
                x: avatar.width + 14
                width: parent.width - x - (chevron.visible ? chevron.width + 8 : 0)
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                HeadText {
                    width: parent.width
                    size: 18
                    text: head.signedIn ? (head.name !== "" ? head.name : "Аккаунт KOLV") : "Вход по ссылке"
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                MutedText {
                    width: parent.width
                    text: head.second
                    maximumLineCount: 3
                    elide: Text.ElideRight
                }
            }
            Icon {
                id: chevron
                visible: head.signedIn
                name: "chevron_right"
                color: Theme.onSurfaceVariant
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    KitButton {
        visible: !head.signedIn
        width: parent.width
        text: "Войти в аккаунт"
        onClicked: Pages.openOver(head, Qt.resolvedUrl("../login/LoginScreen.qml"), { modal: true, topInset: Pages.insetOf(head) })
    }
}
