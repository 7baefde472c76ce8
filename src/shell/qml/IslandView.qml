import QtQuick
import Wenlow.Shell 1.0

// The island: dark translucent shape with its outline and shadows; cross-fades between the
// collapsed face and the expanded panel.
Item {
    id: island
    property bool live: true
    readonly property bool pill: store.mode === "pill"
    readonly property bool expanded: store.expanded
    // The corners spring with the island's size.
    property real topRadius: pill ? (expanded ? 22 : 21) : 0
    property real bottomRadius: pill ? (expanded ? 22 : 21) : (expanded ? 26 : 16)
    Behavior on topRadius { NumberAnimation { duration: Theme.springDuration; easing: Theme.spring } }
    Behavior on bottomRadius { NumberAnimation { duration: Theme.springDuration; easing: Theme.spring } }

    // Shadows, back to front: the wide soft one, then the close one.
    // Without a compositor nothing shows outside the window's outline, so they are not drawn.
    SoftShadow {
        visible: overlay.composited
        target: shape
        offsetY: 24
        blur: 30
        radius: island.bottomRadius
        color: Qt.rgba(0, 0, 0, 0.7)
    }
    SoftShadow {
        visible: overlay.composited
        target: shape
        offsetY: 2
        blur: 5
        radius: island.bottomRadius
        color: Qt.rgba(0, 0, 0, 0.4)
    }

    IslandBackground {
        id: shape
        objectName: "islandShape"
        anchors.fill: parent
        topRadius: island.topRadius
        bottomRadius: island.bottomRadius
        strokeWidth: island.pill ? 1 : 0
    }

    // Expanded, the island takes every click inside it, so that only clicks outside it reach the
    // tap-outside layer below.
    MouseArea {
        objectName: "islandBlocker"
        anchors.fill: parent
        enabled: island.expanded
        acceptedButtons: Qt.AllButtons
    }

    Item {
        id: clipper
        anchors.fill: parent
        clip: true

        // The expanded layer.
        ExpandedPanel {
            id: expandedLayer
            objectName: "expandedLayer"
            width: 384
            height: parent.height
            anchors.horizontalCenter: parent.horizontalCenter
            enabled: island.expanded
            live: island.live && island.expanded
            property real slide: island.expanded ? 0 : 10
            opacity: island.expanded ? 1 : 0
            y: slide
            visible: opacity > 0
            // The timing follows the value being animated to, not `expanded`: a binding on
            // `expanded` may be updated only after the Behavior has started.
            Behavior on opacity {
                id: fade
                SequentialAnimation {
                    PauseAnimation { duration: fade.targetValue > 0 ? 100 : 0 }
                    NumberAnimation {
                        duration: fade.targetValue > 0 ? 320 : 140
                        easing: fade.targetValue > 0 ? Theme.easeOut : Theme.easeIn
                    }
                }
            }
            Behavior on slide {
                id: slideIn
                SequentialAnimation {
                    PauseAnimation { duration: slideIn.targetValue === 0 ? 100 : 0 }
                    NumberAnimation {
                        duration: slideIn.targetValue === 0 ? 320 : 140
                        easing: slideIn.targetValue === 0 ? Theme.easeOut : Theme.easeIn
                    }
                }
            }
        }
    }

    // The collapsed layer; never takes clicks.
    CollapsedFace {
        id: face
        objectName: "collapsedFace"
        live: island.live && !island.expanded
        anchors.centerIn: parent
        anchors.verticalCenterOffset: (island.pill ? 0 : -4) + (island.expanded ? -6 : 0)
        opacity: island.expanded ? 0 : 1
        scale: island.expanded ? 0.96 : 1
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 250; easing: Theme.easeInOut } }
        Behavior on scale { NumberAnimation { duration: 250; easing: Theme.easeInOut } }
        Behavior on anchors.verticalCenterOffset { NumberAnimation { duration: 250; easing: Theme.easeInOut } }
    }

    // Only while collapsed: a tap opens the panel, a drag moves the pill.
    MouseArea {
        id: interaction
        objectName: "islandInteraction"
        anchors.fill: parent
        visible: !island.expanded
        hoverEnabled: island.pill
        cursorShape: island.pill ? Qt.OpenHandCursor : Qt.ArrowCursor
        preventStealing: true
        onPressed: (mouse) => pillDrag.press(mapToGlobal(mouse.x, mouse.y))
        onPositionChanged: (mouse) => { if (pressed) pillDrag.move(mapToGlobal(mouse.x, mouse.y)) }
        onReleased: (mouse) => { if (pillDrag.release(mapToGlobal(mouse.x, mouse.y))) store.openPanel() }
        onCanceled: pillDrag.cancel()
    }
}
