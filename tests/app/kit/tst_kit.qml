import QtQuick
import QtQuick.Controls
import QtTest
import Kolv

// The kit as a person meets it, in both schemes.
Item {
    id: root
    width: 980
    height: 1180

    Loader {
        id: loader
        anchors.fill: parent
        source: "Gallery.qml"
    }
    readonly property Item gallery: loader.item

    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children
        for (let i = 0; i < kids.length; ++i) {
            const f = find(kids[i], name)
            if (f) return f
        }
        return null
    }
    function texts(item, out) {
        if (!item) return out
        if (item.text !== undefined && typeof item.text === "string" && item.visible) out.push(item.text)
        for (let i = 0; i < item.children.length; ++i) texts(item.children[i], out)
        return out
    }
    function shows(item, text) { return texts(item, []).indexOf(text) >= 0 }

    TestCase {
        name: "Kit"
        when: windowShown

        function init() {
            Appearance.dark = false
            Appearance.animations = true
        }
        function cleanupTestCase() { Appearance.dark = false }

        function test_schemes_data() {
            return [{ tag: "light", dark: false, surface: "#f5f5f7", card: "#ffffff", warn: "#9a6700", error: "#b42318" },
                    { tag: "dark", dark: true, surface: "#000000", card: "#1c1c1e", warn: "#f2c14e", error: "#ff7a70" }]
        }
        function test_schemes(data) {
            Appearance.dark = data.dark
            compare(String(Theme.surface), data.surface)
            compare(String(Theme.surfaceContainer), data.card)
            compare(String(Tones.warn), data.warn)
            compare(String(Theme.error), data.error)
            // The accent and its text are the same in both.
            verify(Qt.colorEqual(Theme.accent, "#f6ca2f"))
            verify(Qt.colorEqual(Theme.onPrimary, "#0b0b0f"))
            verify(Qt.colorEqual(find(gallery, "problem").color, data.error))
            // The offer's icon: accent in dark, warn in light; green when done.
            compare(Qt.colorEqual(find(gallery, "offer").markColor, data.dark ? Theme.accent : Tones.warn), true)
            verify(Qt.colorEqual(find(gallery, "offerDone").markColor, Theme.tertiary))
        }

        function test_texts_shown() {
            verify(shows(find(gallery, "caption"), "СПОСОБ ОПЛАТЫ"))
            verify(shows(find(gallery, "pill"), "−20%"))
            verify(shows(find(gallery, "rows"), "Запускать при входе в систему"))
            verify(shows(find(gallery, "offer"), "Попробовать"))
            verify(!shows(find(gallery, "offerDone"), "Попробовать"))
            verify(shows(find(gallery, "wordmark"), "KOLV"))
            compare(Theme.fontsReady, true)
        }

        function test_rows_and_their_ends() {
            const rows = find(gallery, "rows")
            compare(rows.shown.length, 4)
            const tap = find(gallery, "rowTap")
            compare(tap.first, true)
            compare(tap.tappable, true)
            // A button at the end stays there in a wide row and moves under
            // the text in a narrow one.
            const r = find(gallery, "rowButton")
            compare(r.trailingIsButton, true)
            compare(r.narrow, false)
            rows.width = 250 + 32
            compare(r.narrow, true)
            verify(r.trailing.x === -12)
            rows.width = 440
            compare(r.narrow, false)
        }

        function dividerItems(item, out) {
            for (let i = 0; i < item.children.length; ++i) {
                const c = item.children[i]
                if (c.kitDivider) { if (c.visible) out.push(c) }
                else dividerItems(c, out)
            }
            return out
        }
        function dividers(rows) { return dividerItems(rows, []).length }

        function test_dividers_between_shown_rows() {
            compare(dividers(find(gallery, "rows")), 3)
            compare(dividers(find(gallery, "rowsOne")), 0)
            const rows = find(gallery, "rows")
            find(gallery, "rowButton").visible = false
            tryVerify(() => dividers(rows) === 2)
            find(gallery, "rowButton").visible = true
            tryVerify(() => dividers(rows) === 3)
            for (const d of dividerItems(rows, [])) {
                compare(d.x, 52)
                compare(d.width, rows.width - 52)
            }
        }

        Component {
            id: rowsAfterARepeater
            Rows {
                property int subs: 0
                width: 400
                Repeater {
                    model: subs
                    delegate: RowItem { required property int index; title: "Подписка " + index }
                }
                RowItem { objectName: "last"; title: "Ещё одна подписка" }
            }
        }
        // A repeater's rows come in after the rows declared after it, yet stand
        // before them on screen: the ends and dividers follow the screen.
        function test_rows_of_a_repeater_that_fills_later() {
            const rows = createTemporaryObject(rowsAfterARepeater, gallery)
            rows.subs = 2
            const last = find(rows, "last")
            tryVerify(() => last.y > 0 && rows.shown[rows.shown.length - 1] === last)
            compare(last.first, false)
            compare(last.last, true)
            compare(rows.shown[0].title, "Подписка 0")
            compare(rows.shown[0].first, true)
            const lines = dividerItems(rows, [])
            compare(lines.length, 2)
            const tops = lines.map(d => d.y).sort((a, b) => a - b)
            compare(tops[0], rows.shown[1].y - 1)
            compare(tops[1], last.y - 1)
        }

        function test_hover_only_where_there_is_an_action() {
            const tap = find(gallery, "rowTap")
            mouseMove(tap, tap.width / 2, tap.height / 2)
            tryCompare(tap, "overlayShown", true)
            const plain = find(gallery, "rowPlain")
            mouseMove(plain, plain.width / 2, plain.height / 2)
            compare(plain.overlayShown, false)
            compare(tap.overlayShown, false)
            // A card without an action, even highlighted, keeps its size and stays still.
            const card = find(gallery, "card")
            mouseMove(card, card.width / 2, card.height / 2)
            compare(card.overlayShown, false)
            compare(card.width, 440)
            // The scroll bar's thumb darkens while hovered.
            const bar = find(gallery, "scrollBar")
            const normal = String(bar.contentItem.color)
            mouseMove(bar, bar.width / 2, 8)
            tryCompare(bar, "thumbActive", true)
            verify(String(bar.contentItem.color) !== normal)
            mouseMove(plain, 5, 5)
            tryCompare(bar, "thumbActive", false)
            compare(String(bar.contentItem.color), normal)
        }

        function test_check_mark_turns() {
            const c = gallery.checkMark
            c.on = false
            c.on = true
            tryVerify(function () { return Qt.colorEqual(c.color, Theme.accent) }, 1000)
        }

        function test_marks() {
            compare(find(gallery, "markDe").flag, "de")
            // The missing flag shows its emoji text.
            const gone = find(gallery, "markMissing")
            compare(gone.flag, "aa")
            tryVerify(function () { return shows(gone, "🇦🇦") })
            const bolt = find(gallery, "markBolt")
            verify(Qt.colorEqual(bolt.color, Theme.accent))
            compare(bolt.icon, "bolt")
            compare(find(gallery, "markGame").icon, "sports_esports")
            compare(find(gallery, "markShield").icon, "shield")
            compare(find(gallery, "markEmoji").text, "🦄")
            compare(find(gallery, "markNone").text, "")
            compare(find(gallery, "markNone").icon, "public")
            tryCompare(find(gallery, "flagFr"), "loaded", true)
            compare(find(gallery, "flagGone").loaded, false)
            const cat = find(gallery, "cat")
            fuzzyCompare(cat.width, 37.93, 0.01)
        }

        function test_hourglass_runs_only_while_shown() {
            const h = gallery.hourglass
            tryCompare(h, "running", true)
            h.visible = false
            compare(h.running, false)
            h.visible = true
            tryCompare(h, "running", true)
            Appearance.animations = false
            compare(h.running, false)
            compare(h.t, 0.4)
            Appearance.animations = true
            tryCompare(h, "running", true)
        }

        function test_refresh_runs_once_and_follows_the_page_in_front() {
            const stack = gallery.stack
            tryVerify(function () { return find(stack, "actions") !== null })
            const actions = find(stack, "actions")
            const button = actions.children[0]
            tryCompare(button, "visible", true)
            const tool = button.children[0]
            gallery.refreshRuns = 0
            mouseClick(tool)
            mouseClick(tool)
            compare(gallery.refreshRuns, 1)
            tryCompare(button, "busy", true)
            compare(tool.enabled, false)
            gallery.pendingRefresh()
            tryCompare(button, "busy", false)
            compare(tool.enabled, true)
            mouseClick(tool)
            compare(gallery.refreshRuns, 2)
            gallery.pendingRefresh()
            tryCompare(button, "busy", false)

            const page = find(stack, "refreshable")
            compare(RefreshPages.inFront(stack), page)
            // A page without a Refreshable over it: no button, nothing in front.
            gallery.openPlain()
            tryCompare(stack, "busy", false)
            const plain = find(stack, "plainActions")
            verify(plain !== null)
            tryCompare(plain.children[0], "visible", false)
            compare(plain.children[0].width, 0)
            compare(RefreshPages.inFront(stack), null)
            stack.pop()
            tryCompare(stack, "busy", false)
            compare(RefreshPages.inFront(stack), page)
        }

        function test_pushed_page_is_framed_and_centred() {
            const stack = gallery.stack
            gallery.openPlain()
            const frame = stack.currentItem
            verify(frame.pageItem !== null)
            compare(frame.pageItem.objectName, "plainPage")
            compare(frame.pageItem.width, Math.min(stack.width, 720))
            tryCompare(frame, "opacity", 1)
            stack.pop()
            tryCompare(stack, "busy", false)
        }

        function test_panel_closes_without_value_by_its_button() {
            let result = "unset"
            const content = Qt.createComponent("PanelContent.qml")
            Kit.showPanel(gallery, content, false).then(function (v) { result = v })
            tryVerify(function () { return Kit.panel !== null && Kit.panel.opened })
            const panel = Kit.panel
            verify(panel.width <= 460)
            const close = find(panel.contentItem, "panelClose")
            compare(close.Accessible.name, "Закрыть")
            mouseClick(close)
            tryVerify(function () { return result === undefined })
            compare(Kit.panel, null)
        }

        // A latency badge's colour by its milliseconds, on both sides of each bound.
        function test_latency_colours_data() {
            return [{ tag: "149", ms: 149, tone: "good" }, { tag: "150", ms: 150, tone: "warn" },
                    { tag: "299", ms: 299, tone: "warn" }, { tag: "300", ms: 300, tone: "bad" },
                    { tag: "0", ms: 0, tone: "good" }, { tag: "no answer", ms: -1, tone: "none" }]
        }
        function test_latency_colours(data) {
            const badge = createTemporaryQmlObject("import Kolv\nPingBadge {}", root)
            badge.ms = data.ms
            const label = badge.children[1]
            const tones = { good: Theme.tertiary, warn: Tones.warn, bad: Theme.error,
                            none: Theme.onSurfaceVariant }
            verify(Qt.colorEqual(label.color, tones[data.tone]), String(label.color))
            compare(label.text, data.ms < 0 ? "нет ответа" : data.ms + " мс")
        }

        // An icon button's tooltip shows under it and goes when the button
        // goes disabled under the pointer (it gets no leave event then).
        function test_icon_button_tooltip_leaves_with_its_button() {
            const b = createTemporaryQmlObject("import Kolv\nIconButton { x: 300; y: 200; glyph: 'edit'; tip: 'Переименовать' }", root)
            mouseMove(b, b.width / 2, b.height / 2)
            tryVerify(function () { return b.hovered })
            const tip = findTip(b)
            verify(tip !== null)
            tryVerify(function () { return tip.visible }, 5000)
            verify(tip.y >= b.height, "the tip lies over its button")
            b.enabled = false
            tryVerify(function () { return !tip.visible })
            b.enabled = true
            mouseMove(root, 5, 5)
        }
        function findTip(b) {
            for (let i = 0; i < b.data.length; ++i)
                if (b.data[i] instanceof ToolTip) return b.data[i]
            return null
        }

        // Tab shows the ring on the control it reaches; a click takes
        // it away; Enter and Space both press a focused button.
        function test_keyboard_focus_and_enter_data() {
            return [{ tag: "Enter", key: Qt.Key_Return }, { tag: "keypad Enter", key: Qt.Key_Enter },
                    { tag: "Space", key: Qt.Key_Space }]
        }
        function test_keyboard_focus_and_enter(data) {
            const box = createTemporaryQmlObject(`import QtQuick
                import Kolv
                Item {
                    anchors.fill: parent
                    property int pressed: 0
                    property alias first: first
                    property alias second: second
                    FocusRing {}
                    KitButton { id: first; y: 600; width: 200; text: "Первая" }
                    IconButton { id: second; x: 250; y: 600; glyph: "edit"; tip: "Вторая"; onClicked: parent.pressed++ }
                }`, root)
            const ring = find(box, "focusRing")
            verify(ring !== null)
            box.first.forceActiveFocus()
            verify(!ring.visible, "a ring without the keyboard")
            keyClick(Qt.Key_Tab)
            tryVerify(function () { return box.second.activeFocus })
            verify(ring.visible)
            compare(ring.parent, box.second)
            // The accent stands out 13:1 on the dark page, 1.4:1 on the light one.
            verify(Qt.colorEqual(ring.border.color, Theme.dark ? Theme.accent : Theme.onSurface))
            keyClick(data.key)
            compare(box.pressed, 1)
            mouseClick(box.first)
            verify(!ring.visible, "the ring stays after a click")
        }

        // A snack stands at the window's bottom centre, whichever page shows it.
        function test_snack_has_one_place() {
            const pages = createTemporaryQmlObject(`import QtQuick
                import Kolv
                Item {
                    anchors.fill: parent
                    property alias a: a
                    property alias b: b
                    Item { x: 40; y: 30; width: 200; height: 100; KitSnack { id: a } }
                    Item { x: 500; y: 700; width: 300; height: 300; KitSnack { id: b } }
                }`, root)
            pages.a.show("Ссылка скопирована")
            pages.b.show("Ссылка скопирована")
            verify(pages.a.visible && pages.b.visible)
            const pa = pages.a.mapToItem(null, 0, 0), pb = pages.b.mapToItem(null, 0, 0)
            compare(pa.x, pb.x)
            compare(pa.y, pb.y)
            const w = pages.a.Window.window
            compare(Math.round(pa.x + pages.a.width / 2), Math.round(w.width / 2))
            compare(Math.round(pa.y + pages.a.height), w.height - 24)
        }

        // A heading keeps its blanks visible after the display face's narrow
        // figures and its tightened spacing: "1 месяц", not "1месяц".
        function test_heading_blank_stays_open_data() {
            return [{ tag: "17", size: 17 }, { tag: "24", size: 24 }]
        }
        function test_heading_blank_stays_open(data) {
            const head = createTemporaryQmlObject("import Kolv\nHeadText { text: '1 месяц' }", root)
            head.size = data.size
            const m = createTemporaryQmlObject("import QtQuick\nTextMetrics {}", root)
            m.font = head.font
            m.text = "1 м"
            const spaced = m.advanceWidth
            m.text = "1м"
            verify(spaced - m.advanceWidth >= 0.3 * head.font.pixelSize,
                   "blank of " + (spaced - m.advanceWidth) + " at " + head.font.pixelSize)
        }
    }
}
