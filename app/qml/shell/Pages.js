.pragma library
// The section's page stack a page stands in: pages open over it.
function stackOf(item) {
    for (let p = item ? item.parent : null; p; p = p.parent)
        if (p.open !== undefined && p.depth !== undefined && p.pop !== undefined) return p
    return null
}
