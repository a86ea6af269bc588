.pragma library
// The section's page stack a page stands in: pages open over it.
function stackOf(item) {
    for (let p = item ? item.parent : null; p; p = p.parent)
        if (p.open !== undefined && p.depth !== undefined && p.pop !== undefined) return p
    return null
}

// Pushes the page at url (resolved by the caller) over the stack that item
// stands in; false when there is no stack or the page is not built in.
function openOver(item, url, props) {
    const stack = stackOf(item)
    if (!stack) return false
    const c = Qt.createComponent(url)
    if (c.status !== 1 /* Component.Ready */) return false
    stack.open(c, props || {})
    return true
}

// The shell's top inset for a page opened over a section: the caption strip
// lies over the window's top edge. The shell is the one holding the section
// stacks (every control has a topInset of its own).
function insetOf(item) {
    for (let p = item ? item.parent : null; p; p = p.parent)
        if (p.stacks !== undefined && typeof p.topInset === "number") return p.topInset
    return 0
}
