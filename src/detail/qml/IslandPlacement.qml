import QtQml
import QtQuick

// Where a tooltip or popup goes so that it is seen whole: centred on its anchor, on the preferred
// side when it fits, and never past the island's edge (the overlay window ends there when no
// compositor runs, and cuts what is drawn beyond).
QtObject {
    property real inset: 6

    // The island holding `item`, else the top of its scene.
    function area(item) {
        var a = item
        while (a.parent && a.objectName !== "island") a = a.parent
        return a
    }

    // The widest a popup may be inside the island.
    function maxWidth(anchor) {
        return Math.max(0, area(anchor).width - 2 * inset)
    }

    // The popup's top-left corner in `anchor`'s coordinates, for a popup `w` × `h` that sits `gap`
    // above (preferAbove) or below the anchor.
    function place(anchor, w, h, preferAbove, gap) {
        var box = area(anchor)
        var origin = box.mapToItem(anchor, 0, 0)
        var left = origin.x + inset, top = origin.y + inset
        var right = origin.x + box.width - inset, bottom = origin.y + box.height - inset
        var x = Math.max(left, Math.min((anchor.width - w) / 2, right - w))
        var above = -h - gap, below = anchor.height + gap
        var y = preferAbove ? (above >= top ? above : below) : (below + h <= bottom ? below : above)
        y = Math.max(top, Math.min(y, bottom - h))
        return Qt.point(Math.round(x), Math.round(y))
    }
}
