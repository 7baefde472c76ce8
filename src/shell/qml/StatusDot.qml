import QtQuick
import Wenlow.Shell 1.0

// A plain dot with an optional glow; blinks in opacity when `blinkActive` (period in seconds).
// Blinking starts only when the dot is made while active: a dot on screen that turns active later
// holds a steady 0.9 until it is made anew (the session row makes a new dot when it stops running).
Item {
    id: dot
    property color color: "white"
    property real size: 8
    property real glow: 0
    property bool blinkActive: false
    property real blinkPeriod: 1.4
    property bool live: true
    width: size
    height: size
    opacity: blinkActive ? blinkOpacity : 1
    property real blinkOpacity: 0.9
    property bool blinkStarted: false
    Component.onCompleted: blinkStarted = blinkActive

    SequentialAnimation on blinkOpacity {
        running: dot.blinkActive && dot.blinkStarted && dot.live && dot.visible
        loops: Animation.Infinite
        NumberAnimation { from: 0.9; to: 0.35; duration: dot.blinkPeriod * 500; easing: Theme.easeInOut }
        NumberAnimation { from: 0.35; to: 0.9; duration: dot.blinkPeriod * 500; easing: Theme.easeInOut }
        onRunningChanged: if (!running) dot.blinkOpacity = 0.9
    }

    SoftShadow {
        visible: dot.glow > 0
        target: core
        blur: dot.glow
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
