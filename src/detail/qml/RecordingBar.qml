import QtQuick
import QtQuick.Layouts
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// The strip shown while dictating: cancel, waveform, time, stop and send.
RowLayout {
    id: bar
    property string timerText: "0:00"
    signal cancel()
    signal stop()
    signal send()
    spacing: 8

    Rectangle {
        objectName: "recordingCancel"
        implicitWidth: 30
        implicitHeight: 30
        radius: 15
        antialiasing: true
        color: Qt.rgba(1, 1, 1, 0.07)
        Text {
            anchors.centerIn: parent
            text: qsTranslate("Wenlow", "\u2715")
            font.pixelSize: 12
            color: Qt.rgba(1, 1, 1, 0.55)
        }
        MouseArea { anchors.fill: parent; onClicked: bar.cancel() }
        activeFocusOnTab: true
        Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) bar.cancel() }
        Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) bar.cancel() }
        Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) bar.cancel() }
        Accessible.role: Accessible.Button
        Accessible.name: qsTranslate("Wenlow", "Cancel")
        Accessible.onPressAction: bar.cancel()
        FocusRing { baseRadius: 15 }
    }
    RecordingWaveform {
        objectName: "recordingWaveform"
        Layout.fillWidth: true
        implicitHeight: 34
        barCount: 24
    }
    Text {
        objectName: "recordingTime"
        Layout.minimumWidth: 30
        horizontalAlignment: Text.AlignHCenter
        text: bar.timerText
        textFormat: Text.PlainText
        font.pixelSize: 11
        font.family: "monospace"
        color: Qt.rgba(1, 1, 1, 0.45)
    }
    StopButton {
        objectName: "recordingStop"
        onActivated: bar.stop()
    }
    Rectangle {
        objectName: "recordingSend"
        implicitWidth: 34
        implicitHeight: 34
        radius: 11
        antialiasing: true
        color: Theme.lime
        Text {
            anchors.centerIn: parent
            text: qsTranslate("Wenlow", "\u2191")
            font.pixelSize: 15
            font.weight: Font.Bold
            color: Theme.hex("#0c0d0a")
        }
        MouseArea { anchors.fill: parent; onClicked: bar.send() }
        activeFocusOnTab: true
        Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) bar.send() }
        Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) bar.send() }
        Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) bar.send() }
        Accessible.role: Accessible.Button
        Accessible.name: qsTranslate("Wenlow", "Send")
        Accessible.onPressAction: bar.send()
        FocusRing { baseRadius: 11 }
    }
}
