import QtQuick
import Wenlow.Shell 1.0

// The island's near-black tint and faint outline. The top corners may be square (notch) while the
// bottom ones stay rounded; the pieces never overlap, so the translucent fill stays even.
Item {
    id: bg
    property real topRadius: 21
    property real bottomRadius: 21
    property real strokeWidth: 1
    readonly property bool even: topRadius === bottomRadius

    Rectangle {
        visible: bg.even
        anchors.fill: parent
        radius: bg.bottomRadius
        color: Theme.islandFill
        border.width: bg.strokeWidth
        border.color: Theme.stroke
        antialiasing: true
    }
    // Uneven corners: square top part, then the rounded bottom strip clipped to its lower half.
    Rectangle {
        visible: !bg.even
        x: 0; y: 0
        width: parent.width
        height: Math.max(0, parent.height - bg.bottomRadius)
        color: Theme.islandFill
    }
    Item {
        visible: !bg.even
        y: Math.max(0, parent.height - bg.bottomRadius)
        width: parent.width
        height: Math.min(parent.height, bg.bottomRadius)
        clip: true
        Rectangle {
            y: -height / 2
            width: parent.width
            height: 2 * bg.bottomRadius
            radius: bg.bottomRadius
            color: Theme.islandFill
            antialiasing: true
        }
    }
}
