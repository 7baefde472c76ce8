import QtQuick
import Wenlow.Shell 1.0

// A percentage bar: a faint track and a fill whose end slides with a slight overshoot when the
// percentage changes. Above 100 the fill runs past the track.
Item {
    id: bar
    property int pct: 0
    property color color: Theme.lime
    property real radius: 6
    implicitHeight: 8
    height: implicitHeight

    property real shownPct: pct
    Behavior on shownPct { NumberAnimation { duration: 600; easing: Theme.curve } }

    Rectangle {
        objectName: "meterTrack"
        width: bar.width
        height: bar.height
        radius: bar.radius
        antialiasing: true
        color: Qt.rgba(1, 1, 1, 0.07)
    }
    Rectangle {
        objectName: "meterFill"
        width: Math.max(0, bar.width * bar.shownPct / 100)
        height: bar.height
        radius: bar.radius
        antialiasing: true
        color: bar.color
        visible: width > 0
    }
}
