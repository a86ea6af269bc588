import QtQuick
import QtQuick.Controls
import QtTest
import Kolv

// A card of rows and a long list in it on a scrolling page: the rows it
// makes, its dividers and its ends, as the page scrolls and the rows change.
Item {
    id: root
    width: 500
    height: 600

    Component {
        id: pageOf
        Flickable {
            id: flick
            property alias rows: card
            property alias lazy: lazy
            property alias before: before
            property alias after: after
            property int size: 5000
            width: 400
            height: 600
            contentHeight: column.height
            Column {
                id: column
                width: 400
                spacing: 12
                Rectangle { width: 400; height: 300; color: "transparent" }
                Rows {
                    id: card
                    width: 400
                    RowItem { id: before; title: "До списка" }
                    LazyRows {
                        id: lazy
                        model: flick.size
                        delegate: RowItem {
                            required property int index
                            title: "Строка " + index
                        }
                    }
                    RowItem { id: after; title: "После списка" }
                }
            }
        }
    }

    Component {
        id: rowsOf
        Rows {
            width: 400
            property alias middle: middle
            Repeater {
                model: 2
                RowItem { title: "Строка " + index }
            }
            RowItem { id: middle; title: "Средняя" }
            RowItem { title: "Последняя" }
        }
    }

    TestCase {
        name: "Lists"
        when: windowShown

        // The rows made in the view of the long list, with their dividers.
        function made(lazy) {
            const view = lazy.kitView
            const out = []
            for (let i = 0; i < view.contentItem.children.length; ++i) {
                const c = view.contentItem.children[i]
                if (c.title !== undefined) out.push(c)
            }
            return out
        }
        function dividerOf(row) {
            for (let i = 0; i < row.children.length; ++i)
                if (row.children[i].kitDivider) return row.children[i]
            return null
        }
        function byTitle(rows, title) {
            for (const r of rows) if (r.title === title) return r
            return null
        }

        function test_a_long_list_makes_only_the_rows_in_view() {
            const page = createTemporaryObject(pageOf, root)
            tryVerify(() => made(page.lazy).length > 0)
            // The card is as high as all its rows, each about 44 high.
            tryVerify(() => page.rows.height > 5000 * 40)
            verify(made(page.lazy).length < 100, made(page.lazy).length)
            const head = byTitle(made(page.lazy), "Строка 0")
            verify(head !== null)
            verify(!head.first && !head.last)
            tryVerify(() => dividerOf(head) !== null)
            compare(dividerOf(head).visible, false)
            const second = byTitle(made(page.lazy), "Строка 1")
            tryVerify(() => dividerOf(second) !== null)
            compare(dividerOf(second).visible, true)
            // A divider between the row above and the list, and one below it.
            tryVerify(() => page.rows.shown.length === 3)
            verify(page.before.first)
            verify(page.after.last)

            // Scrolled to the end: the last rows are made and the first gone.
            page.contentY = page.contentHeight - page.height
            tryVerify(() => byTitle(made(page.lazy), "Строка 4999") !== null)
            verify(made(page.lazy).length < 100, made(page.lazy).length)
            verify(byTitle(made(page.lazy), "Строка 0") === null)
            const tail = byTitle(made(page.lazy), "Строка 4999")
            verify(!tail.last)  // the row after the list is the card's last
            // Each made row stands where a column of all of them puts it.
            const inPage = tail.mapToItem(page.contentItem, 0, 0).y
            const afterAt = page.after.mapToItem(page.contentItem, 0, 0).y
            fuzzyCompare(inPage + tail.height + 1, afterAt, 2)
        }

        function test_the_list_follows_a_new_model_and_its_end_marks() {
            const page = createTemporaryObject(pageOf, root, { size: 3 })
            tryVerify(() => made(page.lazy).length === 3)
            page.after.visible = false
            // The list's last row is now the card's last one.
            tryVerify(() => byTitle(made(page.lazy), "Строка 2").last)
            page.size = 0
            tryCompare(page.lazy, "height", 0)
            // An empty list is no row: the dividers go with it.
            tryVerify(() => page.rows.shown.length === 1)
            verify(page.before.first && page.before.last)
        }

        function test_dividers_follow_the_rows_shown() {
            const rows = createTemporaryObject(rowsOf, root)
            tryVerify(() => rows.shown.length === 4)
            verify(rows.shown[0].first)
            verify(rows.shown[3].last)
            const dividers = rows.kitDividers.children
            rows.middle.visible = false
            tryVerify(() => rows.shown.length === 3)
            let shownDividers = 0
            for (let i = 0; i < dividers.length; ++i) if (dividers[i].visible) ++shownDividers
            compare(shownDividers, 2)
            // Each divider lies just above a shown row but the first.
            for (let i = 1; i < rows.shown.length; ++i) compare(dividers[i - 1].y, rows.shown[i].y - 1)
        }
    }
}
