import QtQuick
import QtQuick.Controls
import Kolv

// The desktop shell: the sidebar of four sections and, beside it, the page
// stack of the current section. All four stacks live as long as the shell
// (a hidden one takes no focus and its animations stop); the shell handles
// the keyboard shortcuts, the refresh of the current section and the
// model's navigation target.
Rectangle {
    id: desk
    property int topInset: 0
    // vpn, account, help, settings
    readonly property var sections: ["vpn", "account", "help", "settings"]
    property int current: 0
    // The location search field's focus handle.
    readonly property QtObject locationsFocus: QtObject { signal ask() }
    color: Theme.scaffold

    readonly property var stacks: [vpnStack, accountStack, helpStack, settingsStack]
    readonly property StackView inside: stacks[current]

    function call(name, arg) {
        if (typeof AppModel[name] === "function")
            arg === undefined ? AppModel[name]() : AppModel[name](arg)
    }

    // The section switch: its loads, then a pop to the first page when it is
    // current, else the switch. A section left on a finished purchase's
    // outcome goes back to its first page: the purchase ends with the page
    // that made it, and coming back starts from the section's own start.
    function go(section) {
        if (section === 2) call("loadHelp")
        if (section === 1) { call("loadChannel", false); call("loadSwitch") }
        if (section === current) {
            stacks[section].pop(null, StackView.Immediate)
            return
        }
        const top = topPage()
        if (inside.depth > 1 && top && top.purchaseDone === true) inside.pop(null, StackView.Immediate)
        desk.forceActiveFocus()
        current = section
    }

    // The page on top of the current section (inside its frame), or null.
    function topPage() {
        const c = inside.currentItem
        if (!c) return null
        return c.pageItem ? c.pageItem : c
    }
    // A modal screen on top (the sign-in over a page) takes no shortcuts
    // but Escape, which it answers itself.
    function modalOnTop() {
        const p = topPage()
        return inside.depth > 1 && p !== null && p.modal === true
    }

    // Escape asks the page on top first: it may step back within itself or
    // refuse; otherwise it is popped.
    function back() {
        if (inside.depth <= 1) return false
        const p = topPage()
        if (p && typeof p.back === "function") {
            p.back()
            return true
        }
        inside.pop()
        return true
    }

    function refresh() {
        const page = RefreshPages.inFront(inside)
        if (page) { page.refresh(); return }
        if (inside.depth > 1) return
        if (current === 1) call("reloadMe")
        else if (current === 2) call("loadHelp")
        else if (!AppModel.refreshing && !AppModel.noSub) {
            AppModel.refreshAndMeasure()
        }
    }

    function did(word) {
        if (word === "back") return back()
        if (modalOnTop()) return false
        if (word === "refresh") { refresh(); return true }
        if (word === "find") {
            vpnStack.pop(null, StackView.Immediate)
            if (current !== 0) go(0)
            Qt.callLater(() => desk.locationsFocus.ask())
            return true
        }
        const i = sections.indexOf(word)
        if (i < 0) return false
        go(i)
        return true
    }

    // Pages opened over the current section.
    function open(url, props) {
        const c = Qt.createComponent(url)
        if (c.status !== Component.Ready) return false
        inside.open(c, props || {})
        return true
    }
    function showSubs() {
        AppModel.reloadMe()
        Kit.showPanel(desk, subPanel, false)
    }
    function openShop(uuid) {
        if (AppModel.session === null) {
            Kit.showPanel(desk, shopLinkPanel, false).then(function (way) {
                if (way === "login") open(Qt.resolvedUrl("../login/LoginScreen.qml"), { modal: true, topInset: desk.topInset })
                else if (way === "bot") AppModel.launch(AppModel.botUrl)
            })
            return
        }
        open(Qt.resolvedUrl("../shop/ShopScreen.qml"), { uuid: uuid === undefined ? null : uuid })
    }
    Component {
        id: shopLinkPanel
        ShopLinkPanel {}
    }

    // The model's navigation target: acted on once its conditions hold.
    function openTarget() {
        const target = AppModel.target
        if (target === null || target === undefined) return
        const free = new Set(["vpn", "help", "profile", "settings", "locations"])
        if (AppModel.me === null && !free.has(target)) return
        const colon = target.indexOf(":")
        const name = colon < 0 ? target : target.slice(0, colon)
        const arg = colon < 0 ? null : target.slice(target.lastIndexOf(":") + 1)
        if (name === "sub" && AppModel.subs.length === 0) return
        if (target === "locations" && !AppModel.hasData) return
        AppModel.clearTarget()
        switch (name) {
        case "vpn": case "locations": go(0); break
        case "help": go(2); break
        case "profile": go(1); break
        case "settings": go(3); break
        case "account": go(1); open(Qt.resolvedUrl("../account/AccountScreen.qml")); break
        case "sub": go(1); open(Qt.resolvedUrl("../shop/SubScreen.qml"), { uuid: AppModel.sub ? AppModel.sub.uuid : null }); break
        case "subs": showSubs(); break
        case "balance": go(1); open(Qt.resolvedUrl("../shop/BalanceScreen.qml")); break
        case "invite": go(1); open(Qt.resolvedUrl("../account/InviteScreen.qml")); break
        case "support": go(2); open(Qt.resolvedUrl("../support/SupportScreen.qml"), { ask: arg }); break
        case "share": AppModel.shareText("KOLV VPN: проверка системного окна «Поделиться»"); break
        }
    }

    Connections {
        target: AppModel
        function onChanged() { desk.openTarget() }
    }
    Component.onCompleted: Qt.callLater(openTarget)

    ShellKeys {
        window: desk.Window.window
        active: desk.visible && Kit.panel === null
        handler: (word) => desk.did(word)
    }

    Component {
        id: subPanel
        SubPanel { shell: desk }
    }

    // The sidebar.
    Item {
        id: sidebar
        width: 220
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 16 + desk.topInset
        anchors.leftMargin: 12
        anchors.left: parent.left
        anchors.bottomMargin: 12

        Wordmark {
            id: mark
            size: 18
            x: 8
        }
        Column {
            id: items
            anchors.top: mark.bottom
            anchors.topMargin: 22
            width: parent.width - 12
            spacing: 4
            SideItem {
                width: parent.width
                glyph: "security"; glyphFilled: "shield"
                label: "VPN"
                selected: desk.current === 0
                onClicked: desk.go(0)
                trailingTip: AppModel.vpnStatus.state === "on" ? "Подключено" : ""
                trailing: AppModel.vpnStatus.state === "on" ? onDot
                        : AppModel.vpnStatus.state === "connecting" ? spinner : null
            }
            SideItem {
                width: parent.width
                glyph: "person_outline"; glyphFilled: "person"
                label: "Аккаунт"
                selected: desk.current === 1
                onClicked: desk.go(1)
            }
            SideItem {
                width: parent.width
                glyph: "help_outline"; glyphFilled: "help"
                label: "Помощь"
                selected: desk.current === 2
                onClicked: desk.go(2)
                readonly property int unread: AppModel.supportUnread === undefined ? 0 : AppModel.supportUnread
                trailingTip: unread >= 1 ? "Ответ поддержки" : ""
                trailing: unread >= 1 ? badge : null
            }
            SideItem {
                width: parent.width
                glyph: "settings"; glyphFilled: "settings"
                label: "Настройки"
                selected: desk.current === 3
                onClicked: desk.go(3)
                trailingTip: AppModel.updateAvailable ? "Доступно обновление" : ""
                trailing: AppModel.updateAvailable ? dot : null
            }
        }
        AccountChip {
            anchors.bottom: parent.bottom
            width: parent.width - 12
            onClicked: hasSubs ? desk.showSubs() : desk.go(1)
        }
        Component { id: onDot; Rectangle { width: 9; height: 9; radius: 4.5; color: Theme.tertiary } }
        Component { id: dot; Rectangle { width: 9; height: 9; radius: 4.5; color: Theme.error } }
        Component {
            id: spinner
            Spinner { size: 12; stroke: 1.8 }
        }
        Component {
            id: badge
            Rectangle {
                readonly property int n: AppModel.supportUnread === undefined ? 0 : AppModel.supportUnread
                width: Math.max(18, count.implicitWidth + 8); height: 18; radius: 9
                color: Theme.error
                Text {
                    id: count
                    anchors.centerIn: parent
                    text: parent.n
                    color: Theme.onError
                    font.family: Theme.bodyFamily
                    font.pixelSize: 11
                    font.weight: Font.Bold
                }
            }
        }
    }

    // The four page stacks, one over another; only the current one shows.
    Item {
        id: pages
        anchors.left: sidebar.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        DeskStack {
            id: vpnStack
            objectName: "vpnStack"
            anchors.fill: parent
            visible: desk.current === 0
            enabled: visible
            initialItem: HomePage { topInset: desk.topInset; locationsFocus: desk.locationsFocus; shell: desk }
        }
        DeskStack {
            id: accountStack
            objectName: "accountStack"
            anchors.fill: parent
            visible: desk.current === 1
            enabled: visible
            initialItem: DeskPage { SectionPage { anchors.fill: parent; anchors.topMargin: desk.topInset; source: Qt.resolvedUrl("../account/DesktopAccount.qml") } }
        }
        DeskStack {
            id: helpStack
            objectName: "helpStack"
            anchors.fill: parent
            visible: desk.current === 2
            enabled: visible
            initialItem: DeskPage { SectionPage { anchors.fill: parent; anchors.topMargin: desk.topInset; source: Qt.resolvedUrl("HelpScreen.qml") } }
        }
        DeskStack {
            id: settingsStack
            objectName: "settingsStack"
            anchors.fill: parent
            visible: desk.current === 3
            enabled: visible
            initialItem: DeskPage { SectionPage { anchors.fill: parent; anchors.topMargin: desk.topInset; source: Qt.resolvedUrl("DesktopSettings.qml") } }
        }
    }
}
