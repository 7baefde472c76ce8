import QtQuick
import Qt5Compat.GraphicalEffects

// A plain dot with an optional glow; blinks in opacity when `blinkActive` (period in seconds).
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

    SequentialAnimation on blinkOpacity {
        running: dot.blinkActive && dot.live
        loops: Animation.Infinite
        NumberAnimation { from: 0.9; to: 0.35; duration: dot.blinkPeriod * 500; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 0.35; to: 0.9; duration: dot.blinkPeriod * 500; easing.type: Easing.InOutQuad }
        onRunningChanged: if (!running) dot.blinkOpacity = 0.9
    }

    RectangularGlow {
        visible: dot.glow > 0
        anchors.fill: core
        glowRadius: Math.max(dot.glow, 0.01)
        spread: 0
        cornerRadius: dot.size / 2 + glowRadius
        color: Qt.rgba(dot.color.r, dot.color.g, dot.color.b, 0.6 * dot.color.a)
        cached: true
    }
    Rectangle {
        id: core
        anchors.fill: parent
        radius: dot.size / 2
        color: dot.color
        antialiasing: true
    }
}
