import QtQuick
import Wenlow.Shell 1.0
import Wenlow.Detail 1.0

// A lime bar graph that pulses while recording. It does not listen to the microphone: each bar
// breathes between 32 % and 100 % of its height with its own period and delay.
Rectangle {
    id: wave
    property int barCount: 24
    property bool on: false
    implicitHeight: 34
    radius: 11
    antialiasing: true
    color: Qt.rgba(1, 1, 1, 0.04)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.08)
    clip: true
    Component.onCompleted: on = true

    Row {
        x: 2
        width: wave.width - 4
        height: wave.height
        Repeater {
            model: Math.max(0, wave.barCount)
            Item {
                objectName: "waveBar"
                required property int index
                readonly property real fullHeight: WaveformMath.barHeight(index)
                width: wave.barCount > 0 ? (wave.width - 4) / wave.barCount : 0
                height: wave.height
                Rectangle {
                    id: barRect
                    anchors.centerIn: parent
                    width: 2.5
                    height: parent.fullHeight
                    radius: 2
                    antialiasing: true
                    color: Theme.lime
                    transform: Scale {
                        id: squeeze
                        origin.x: 1.25
                        origin.y: barRect.height / 2
                        yScale: 0.32
                    }
                    SequentialAnimation {
                        running: wave.on
                        PauseAnimation { duration: WaveformMath.barDelayMs(index) }
                        SequentialAnimation {
                            loops: Animation.Infinite
                            NumberAnimation {
                                target: squeeze; property: "yScale"; from: 0.32; to: 1
                                duration: WaveformMath.barDurationMs(index); easing.type: Easing.InOutQuad
                            }
                            NumberAnimation {
                                target: squeeze; property: "yScale"; from: 1; to: 0.32
                                duration: WaveformMath.barDurationMs(index); easing.type: Easing.InOutQuad
                            }
                        }
                    }
                }
            }
        }
    }
}
