import QtQuick
import Wenlow.Shell 1.0

// A status dot that, when animated, sends out an expanding, fading ring. The ring does not take
// layout space. It moves only while `live` (its layer is on screen), stepped by the shared pulse
// clock: a few small frames a second instead of the animation timer's full rate.
Item {
    id: dot
    property color color: "white"
    property real size: 7
    property bool animated: true
    property bool live: true
    width: size
    height: size

    PulseRing {
        id: pulse
        period: 1900
        // Hidden (or in a fully transparent layer, which hides itself), the ring stands still.
        running: dot.animated && dot.live && dot.visible
    }

    Rectangle {
        id: ring
        objectName: "pulseRing"
        visible: dot.animated
        anchors.centerIn: parent
        width: dot.size
        height: dot.size
        radius: dot.size / 2
        color: "transparent"
        border.color: dot.color
        antialiasing: true
        readonly property real t: pulse.t
        opacity: 0.55 * (1 - t)
        border.width: 4 * t
        scale: 1 + 1.1 * t
    }
    SoftShadow {
        target: core
        blur: 4
        radius: dot.size / 2
        color: Qt.rgba(dot.color.r, dot.color.g, dot.color.b, 0.6 * dot.color.a)
    }
    Rectangle {
        id: core
        anchors.fill: parent
        radius: dot.size / 2
        color: dot.color
        antialiasing: true
    }
}
