import QtQuick
import QtQuick.Controls.Basic

// A tooltip over its parent item, kept whole inside the island: above the item when there is room,
// else below, shifted sideways off the island's edges, and wrapped when wider than the island.
ToolTip {
    id: tip
    objectName: "islandToolTip"
    property bool shown: false
    visible: shown && text.length > 0
    margins: 0
    // From the text's own measure, not implicitWidth: a wrapped label's implicit size follows the width.
    width: Math.min(Math.ceil(measure.advanceWidth) + leftPadding + rightPadding + 2, placement.maxWidth(parent))
    TextMetrics { id: measure; font: tip.font; text: tip.text }
    x: spot.x
    y: spot.y
    property point spot: Qt.point(0, 0)

    IslandPlacement { id: placement }
    function reposition() {
        if (parent) spot = placement.place(parent, width, height, true, 4)
    }
    onAboutToShow: reposition()
    onWidthChanged: if (opened) reposition()
    onHeightChanged: if (opened) reposition()
}
