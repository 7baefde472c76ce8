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
    width: Math.min(implicitWidth, placement.maxWidth(parent))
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
