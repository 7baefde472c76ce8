import QtQuick
import Wenlow.Shell 1.0

// The overlay's root: places the island on the display and collapses it on a click elsewhere.
Item {
    id: root

    Item {
        id: display
        objectName: "display"
        // Display coordinates; without a compositor the window is only the island, so shift back.
        x: -overlay.viewOrigin.x
        y: -overlay.viewOrigin.y
        width: overlay.containerSize.width
        height: overlay.containerSize.height

        readonly property bool pill: store.mode === "pill"
        // Moving things stand still while nothing of the window shows.
        readonly property bool live: overlay.windowVisible && !overlay.covered

        // Invisible but clickable while expanded: any click outside the island collapses it.
        MouseArea {
            objectName: "tapOutside"
            anchors.fill: parent
            visible: store.expanded
            onClicked: {
                store.expanded = false
                store.route = "list"
            }
        }

        IslandView {
            id: island
            objectName: "island"
            live: display.live

            // The count changes the height at once; shape and route changes spring.
            property int shownCount: sessionModel.count
            Connections {
                target: sessionModel
                function onCountChanged() {
                    heightSpring.enabled = false
                    island.shownCount = sessionModel.count
                    heightSpring.enabled = true
                }
            }

            property real topPad: display.pill ? 44 : 0
            // The pill's offset follows the pointer directly, but springs in and out with a change
            // of shape along with the size and the top padding.
            property real pillWeight: display.pill ? 1 : 0
            // An expanded island near an edge is drawn inside the display; the shift springs with
            // the expansion but follows a drag directly.
            property real shiftX: overlay.drawShift.width
            property real shiftY: overlay.drawShift.height
            Behavior on shiftX { enabled: !pillDrag.dragging; NumberAnimation { duration: Theme.springDuration; easing: Theme.spring } }
            Behavior on shiftY { enabled: !pillDrag.dragging; NumberAnimation { duration: Theme.springDuration; easing: Theme.spring } }
            readonly property real offX: pillWeight * (store.pillOffset.width + store.pillDragTranslation.width + shiftX)
            readonly property real offY: pillWeight * (store.pillOffset.height + store.pillDragTranslation.height + shiftY)

            width: overlay.islandWidth(store.mode, store.expanded)
            height: overlay.islandHeight(store.mode, store.expanded, store.route, shownCount)
            x: Math.round((display.width - width) / 2 + offX)
            y: topPad + offY

            Behavior on width { NumberAnimation { duration: Theme.springDuration; easing: Theme.spring } }
            Behavior on height {
                id: heightSpring
                NumberAnimation { duration: Theme.springDuration; easing: Theme.spring }
            }
            Behavior on topPad { NumberAnimation { duration: Theme.springDuration; easing: Theme.spring } }
            Behavior on pillWeight { NumberAnimation { duration: Theme.springDuration; easing: Theme.spring } }
        }
    }
}
