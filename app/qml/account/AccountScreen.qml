import QtQuick
import QtQuick.Controls
import Kolv
import "../shell/Pages.js" as Pages

// The page "Аккаунт": ways in, passkeys, two-factor protection, sessions
// and the way to deletion, all through the page's AccountPage.
Refreshable {
    id: page
    property int topInset: 0
    readonly property var account: accountPage.account
    readonly property var twofa: account && account.twofa && typeof account.twofa === "object" ? account.twofa : null
    readonly property bool hasEmail: account !== null && typeof account.email === "string" && account.email !== ""
    readonly property bool mailOff: account !== null && account.mail === false
    readonly property bool hasTg: account !== null && account.tg === true
    action: function () { accountPage.load() }

    AccountPage {
        id: accountPage
        onSetupReady: (secret, uri) => Pages.openOver(page, Qt.resolvedUrl("TwofaSetupScreen.qml"),
                                                      { secret: secret, uri: uri, account: accountPage })
        onCodesReady: (codes, fresh) => { codesDialog.codes = codes; codesDialog.fresh = fresh; codesDialog.open() }
        onTelegramReady: (token, code, bot) => {
            tgDialog.token = token; tgDialog.code = code; tgDialog.bot = bot
            tgDialog.open()
        }
    }
    Component.onCompleted: {
        Qt.callLater(accountPage.load)
        Qt.callLater(() => page.topInset = Pages.insetOf(page))
    }

    Clip { id: clip }

    function confirm(heading, text, yes, then) {
        question.heading = heading
        question.text = text
        question.yes = yes
        question.then = then
        question.open()
    }

    AccountDialog {
        id: question
        property string yes
        property var then: null
        buttons: [
            KitButton { kind: "text"; text: "Отмена"; onClicked: question.reject() },
            KitButton { kind: "text"; text: question.yes; onClicked: question.accept() }
        ]
        onAccepted: if (then) then()
    }

    CodeDialog { id: codeDialog }

    AccountDialog {
        id: codesDialog
        property var codes: []
        property bool fresh: false
        heading: "Резервные коды"
        text: fresh ? "Сохраните их сейчас: каждый код входит один раз, если телефона с аутентификатором не будет под рукой. Больше они не покажутся."
                    : "каждый код входит один раз, если телефона с аутентификатором не будет под рукой. Больше они не покажутся."
        onClosed: codes = []
        TextEdit {
            width: parent.width
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            text: codesDialog.codes.join("\n")
            color: Theme.onSurface
            font.family: "monospace"
            font.pixelSize: Theme.sp(17)
            Accessible.name: "Коды"
            // Line height 1.5: the codes sit apart for reading aloud.
            Component.onCompleted: if (typeof lineHeight !== "undefined") lineHeight = 1.5
        }
        buttons: [
            KitButton { kind: "text"; text: "Копировать"; onClicked: { clip.put(codesDialog.codes.join("\n")); snack.show("Список скопирован") } },
            KitButton { kind: "text"; text: "Сохранил"; onClicked: codesDialog.close() }
        ]
    }

    TelegramDialog {
        id: tgDialog
        onFinished: (word) => accountPage.telegramDone(word)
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

            PageTitle {
                title: "Аккаунт"
                back: true
                onBackClicked: { const s = Pages.stackOf(page); if (s) s.pop() }
                RefreshActions {}
            }

            Item {
                visible: page.account === null
                width: parent.width
                height: Math.max(200, flick.height - 80)
                BusyIndicator {
                    anchors.centerIn: parent
                    running: visible
                    visible: accountPage.loadError === null
                }
                Column {
                    visible: accountPage.loadError !== null
                    anchors.centerIn: parent
                    width: parent.width
                    spacing: 16
                    Problem { width: parent.width; center: true; text: accountPage.loadError || "" }
                    KitButton {
                        anchors.horizontalCenter: parent.horizontalCenter
                        kind: "outlined"
                        text: "Попробовать ещё раз"
                        onClicked: accountPage.load()
                    }
                }
            }

            Column {
                visible: page.account !== null
                width: parent.width

                MutedText {
                    visible: accountPage.message !== null && accountPage.good
                    width: parent.width
                    size: 14
                    horizontalAlignment: Text.AlignHCenter
                    bottomPadding: 16
                    text: accountPage.message || ""
                }
                Problem {
                    visible: accountPage.message !== null && !accountPage.good
                    width: parent.width
                    center: true
                    bottomPadding: 16
                    text: accountPage.message || ""
                }

                Caption { text: "Способы входа"; width: parent.width }
                Rows {
                    width: parent.width
                    RowItem {
                        icon: "mail_outline"
                        title: page.hasEmail ? page.account.email : "Привязать почту"
                        subtitle: page.hasEmail ? "Вход по коду из письма"
                            : page.mailOff ? "Сейчас недоступно" : "Запасной вход по коду из письма"
                        trailing: page.hasEmail ? mailMark : null
                        property Item mailMark: Icon { name: "check_circle"; color: Theme.tertiary }
                        action: page.hasEmail || page.mailOff ? null : function () {
                            if (accountPage.busy) return
                            Pages.openOver(page, Qt.resolvedUrl("EmailLinkScreen.qml"), { account: accountPage })
                        }
                    }
                    RowItem {
                        icon: "send"
                        title: page.hasTg ? "Telegram" : "Привязать Telegram"
                        subtitle: page.hasTg ? (typeof page.account.tg_name === "string" && page.account.tg_name !== "" ? page.account.tg_name : "Привязан")
                            : "Вход через бота KOLV"
                        trailing: page.hasTg ? tgMark : null
                        property Item tgMark: Icon { name: "check_circle"; color: Theme.tertiary }
                        action: page.hasTg ? null : function () { if (!accountPage.busy) accountPage.linkTelegram() }
                    }
                }
                MutedText {
                    width: parent.width
                    size: 13
                    topPadding: 8
                    leftPadding: 4
                    rightPadding: 4
                    text: "Если почта или Telegram уже есть у другого вашего аккаунта, аккаунты объединятся: подписки и баланс окажутся здесь."
                }

                Column {
                    id: keysBlock
                    visible: accountPage.passkeys.count > 0
                    width: parent.width
                    Item { width: 1; height: 22 }
                    Caption { text: "Вход по отпечатку или лицу"; width: parent.width }
                    Rows {
                        width: parent.width
                        LazyRows {
                            model: accountPage.passkeys
                            delegate: RowItem {
                                required property var entry
                                readonly property var modelData: entry
                                icon: "fingerprint"
                                title: modelData.name
                                subtitle: modelData.line
                                trailing: IconButton {
                                    enabled: !accountPage.busy
                                    Accessible.name: "Удалить"
                                    tip: "Удалить"
                                    glyph: "delete_outline"
                                    iconSize: 22
                                    color: Theme.outline
                                    onClicked: {
                                        const key = modelData
                                        page.confirm("Удалить ключ доступа «" + key.name + "»?", "Войти им больше не получится.", "Удалить",
                                                     () => accountPage.deleteKey(key.id))
                                    }
                                }
                            }
                        }
                    }
                }

                Column {
                    id: twofaBlock
                    visible: page.twofa !== null && page.twofa.available === true
                    width: parent.width
                    readonly property bool on: page.twofa !== null && page.twofa.on === true
                    Item { width: 1; height: 22 }
                    Caption { text: "Двухфакторная защита"; width: parent.width }
                    Rows {
                        width: parent.width
                        RowItem {
                            visible: twofaBlock.on
                            icon: "verified_user"
                            title: "Включена"
                            subtitle: "При входе нужен код из приложения-аутентификатора · резервных кодов: "
                                + (page.twofa !== null && typeof page.twofa.left === "number" ? page.twofa.left : 0)
                            trailing: Icon { name: "check_circle"; color: Theme.tertiary }
                        }
                        RowItem {
                            visible: twofaBlock.on
                            icon: "password"
                            title: "Новые резервные коды"
                            action: function () {
                                if (accountPage.busy) return
                                codeDialog.ask("Новые резервные коды",
                                               "Введите код из приложения-аутентификатора. Старые резервные коды перестанут работать.",
                                               (code) => accountPage.twofaCodes(code))
                            }
                        }
                        RowItem {
                            visible: twofaBlock.on
                            icon: "remove_moderator"
                            title: "Выключить"
                            color: Theme.error
                            action: function () {
                                if (accountPage.busy) return
                                codeDialog.ask("Выключить защиту?", "Введите код из приложения-аутентификатора или резервный код.",
                                               (code) => accountPage.twofaOff(code))
                            }
                        }
                        RowItem {
                            visible: !twofaBlock.on
                            icon: "shield"
                            title: "Включить"
                            subtitle: "Код из приложения-аутентификатора при каждом входе по почте или Telegram"
                            action: function () { if (!accountPage.busy) accountPage.twofaOn() }
                        }
                    }
                }

                Item { width: 1; height: 22 }
                Caption { text: "Сеансы"; width: parent.width }
                Rows {
                    width: parent.width
                    RowItem {
                        icon: "devices"
                        title: "Выйти на других устройствах"
                        subtitle: "Если устройство потеряно или в аккаунт входил кто-то другой"
                        action: function () {
                            if (accountPage.busy) return
                            page.confirm("Выйти на других устройствах?",
                                         "Приложение и кабинет на всех других телефонах и компьютерах выйдут из аккаунта. На этом устройстве вход останется.",
                                         "Выйти", () => accountPage.logoutOthers())
                        }
                    }
                }

                Item { width: 1; height: 22 }
                Rows {
                    width: parent.width
                    RowItem {
                        icon: "delete_forever"
                        title: "Удалить аккаунт"
                        subtitle: "Навсегда, вместе с подписками и данными"
                        color: Theme.error
                        action: function () { Pages.openOver(page, Qt.resolvedUrl("DeleteAccountScreen.qml")) }
                    }
                }
            }
        }
    }

    // Over the dialogs too: the codes are copied from one.
    Snack { id: snack }
}
