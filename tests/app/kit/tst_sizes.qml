import QtQuick
import QtQuick.Controls
import QtTest
import Kolv

// The kit's sizes as drawn, a row's end item when it is replaced, the code
// field, and a message's button label.
Item {
    id: root
    width: 600
    height: 600

    Component { id: buttonOf; KitButton { text: "Войти" } }
    Component {
        id: rowOf
        RowItem {
            id: row
            width: 400
            title: "Обновление"
            property Item spinner: BusyIndicator { objectName: "spinner"; width: 18; height: 18 }
            property Item word: MutedText { objectName: "word"; text: "Проверить" }
            trailing: spinner
        }
    }
    Component {
        id: rowsOf
        Rows {
            width: 400
            Repeater {
                model: 2
                RowItem { title: "Строка " + index }
            }
            RowItem { title: "Последняя" }
        }
    }
    Component { id: mutedOf; MutedText { width: 60; size: 13; text: "раз два три" } }
    Component { id: codeOf; CodeField { width: 300 } }
    Component {
        id: messageOf
        MessageCard { width: 400 }
    }
    SignalSpy { id: submits; signalName: "submit" }

    TestCase {
        name: "Sizes"
        when: windowShown

        function drawnHeight(button) { return button.background.height }

        function test_buttons_are_as_high_as_the_kit_says_data() {
            return [{ tag: "filled", kind: "filled", height: 52 }, { tag: "outlined", kind: "outlined", height: 52 },
                    { tag: "text", kind: "text", height: 40 }]
        }
        function test_buttons_are_as_high_as_the_kit_says(data) {
            const b = createTemporaryObject(buttonOf, root, { kind: data.kind })
            compare(b.height, data.height)
            // The style's insets do not shrink what is drawn.
            compare(drawnHeight(b), data.height)
        }

        function test_a_replaced_end_item_leaves_the_row() {
            const row = createTemporaryObject(rowOf, root)
            const spinner = row.spinner
            verify(spinner.parent !== null)
            row.trailing = row.word
            compare(spinner.parent, null)
            compare(row.word.visible, true)
            row.trailing = row.spinner
            compare(row.word.parent, null)
            verify(row.spinner.parent !== null)
            row.trailing = null
            compare(row.spinner.parent, null)
        }

        function test_no_divider_over_the_first_row_of_a_repeater() {
            const rows = createTemporaryObject(rowsOf, root)
            // Three rows, two dividers, none above the first row.
            tryVerify(() => rows.shown.length === 3)
            verify(rows.shown[0].first)
            verify(rows.shown[2].last)
        }

        function test_muted_lines_are_the_kits_height() {
            const t = createTemporaryObject(mutedOf, root)
            verify(t.lineCount >= 2)
            fuzzyCompare(t.contentHeight / t.lineCount, 13 * 1.35, 0.01)
        }

        function test_a_seventh_digit_changes_nothing_and_sends_nothing_again() {
            const f = createTemporaryObject(codeOf, root)
            submits.target = f
            submits.clear()
            f.forceActiveFocus()
            for (const d of "123456") keyClick(d)
            compare(f.text, "123456")
            compare(submits.count, 1)
            keyClick("7")
            compare(f.text, "123456")
            compare(submits.count, 1)
            keyClick(Qt.Key_Backspace)
            keyClick("9")
            compare(f.text, "123459")
            compare(submits.count, 2)
        }

        function test_the_code_hint_shows_while_focused() {
            const f = createTemporaryObject(codeOf, root)
            f.forceActiveFocus()
            const hints = []
            for (let i = 0; i < f.children.length; ++i)
                if (f.children[i].text === "••••••" && f.children[i].visible) hints.push(f.children[i])
            compare(hints.length, 1)
        }

        function test_a_button_label_comes_only_from_the_table_data() {
            return [{ tag: "section", action: "section", label: "Открыть" },
                    { tag: "url", action: "url", label: "Подробнее" },
                    { tag: "constructor", action: "constructor", label: "" },
                    { tag: "toString", action: "toString", label: "" },
                    { tag: "__proto__", action: "__proto__", label: "" },
                    { tag: "none", action: null, label: "" }]
        }
        function test_a_button_label_comes_only_from_the_table(data) {
            const card = createTemporaryObject(messageOf, root,
                { message: { id: 1, title: "Новости", text: "Текст", action: data.action, important: false } })
            compare(card.actionLabel, data.label)
        }
    }
}
