import QtQuick
import Wenlow.Shell 1.0

// The island's near-black tint and faint outline. The top corners may differ from the bottom ones
// (square in the notch); the pieces never overlap, so the translucent fill stays even.
Item {
    id: bg
    property real topRadius: 21
    property real bottomRadius: 21
    property real strokeWidth: 1
    readonly property bool even: topRadius === bottomRadius
    // Where nothing blurs the windows behind, the overlay raises the tint so they cannot be read through it.
    readonly property color fill: typeof overlay !== "undefined" && overlay
                                  ? Qt.rgba(Theme.islandFill.r, Theme.islandFill.g, Theme.islandFill.b, overlay.islandTint)
                                  : Theme.islandFill

    Rectangle {
        visible: bg.even
        anchors.fill: parent
        radius: bg.bottomRadius
        color: bg.fill
        border.width: bg.strokeWidth
        border.color: Theme.stroke
        antialiasing: true
    }
    // Uneven corners: the top strip rounded by the top radius, a plain middle, the bottom strip
    // rounded by the bottom radius (each strip is the matching half of a rounded rectangle).
    readonly property real topR: Math.min(Math.max(0, topRadius), height / 2)
    readonly property real bottomR: Math.min(Math.max(0, bottomRadius), height / 2)
    Item {
        visible: !bg.even && bg.topR > 0
        width: parent.width
        height: bg.topR
        clip: true
        Rectangle {
            width: parent.width
            height: 2 * bg.topR
            radius: bg.topR
            color: bg.fill
            antialiasing: true
        }
    }
    Rectangle {
        visible: !bg.even
        y: bg.topR
        width: parent.width
        height: Math.max(0, parent.height - bg.topR - bg.bottomR)
        color: bg.fill
    }
    Item {
        visible: !bg.even
        y: parent.height - bg.bottomR
        width: parent.width
        height: bg.bottomR
        clip: true
        Rectangle {
            y: -bg.bottomR
            width: parent.width
            height: 2 * bg.bottomR
            radius: bg.bottomR
            color: bg.fill
            antialiasing: true
        }
    }
}
