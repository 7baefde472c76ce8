import QtQuick
import Wenlow.Shell 1.0
import Wenlow.Onboarding 1.0

// Asks for the microphone, then proves it works: seven lime bars follow the live level.
Column {
    id: step
    width: parent ? parent.width : 784
    spacing: 22
    topPadding: 20
    bottomPadding: 20
    readonly property var t: wizard.texts
    property bool testing: false
    // The bars light and follow the level only while the meter really listens.
    readonly property bool listening: testing && meter.running
    // The test could not open the microphone (not while it is still opening).
    readonly property bool failed: testing && !meter.running && !meter.starting
    property MicLevelMeter meter: wizard.newMicMeter(step)
    Component.onCompleted: wizard.recheckMicrophone()
    Component.onDestruction: meter.stop()

    Item {
        width: parent.width
        height: 78
        Row {
            objectName: "bars"
            anchors.centerIn: parent
            height: 78
            spacing: 5
            Repeater {
                model: 7
                Rectangle {
                    objectName: "bar" + index
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: (78 - WizardLogic.micBarHeight(2, step.listening, step.meter.level)) / 2
                    width: 6
                    height: WizardLogic.micBarHeight(index, step.listening, step.meter.level)
                    radius: 3
                    color: Theme.lime
                    opacity: step.listening ? 1 : 0.35
                    Behavior on height { NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }
                }
            }
        }
    }
    Item {
        width: parent.width
        height: stateColumn.height
        Column {
            id: stateColumn
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            OnboardingButton {
                objectName: "enableMicButton"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: wizard.micState === 0
                enabled: !wizard.micAsking
                kind: "primary"
                text: step.t.enableMic
                onClicked: step.enable()
            }
            Text {
                objectName: "micStateText"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: wizard.micState !== 0
                // A granted microphone that cannot be opened is not "working".
                // Say what is really missing: the sound server (or PipeWire's PulseAudio layer, or its
                // answer), or a microphone.
                text: wizard.micState === 2 ? step.t.micDenied
                    : step.testing && step.meter.starting ? step.t.micStarting
                    : step.failed
                        ? (step.meter.problem === "noSoundServer" ? step.t.micNoServer
                           : step.meter.problem === "noPulseLayer" ? step.t.micNoPulseLayer
                           : step.meter.problem === "soundServerNotAnswering" ? step.t.micServerNotAnswering
                           : step.meter.problem === "soundServerRestarted" ? step.t.micServerRestarted
                           : step.meter.problem === "noMicrophone" ? step.t.micNoDevice : step.t.micMeterFailed)
                    : step.t.micGranted
                textFormat: Text.PlainText
                font.pixelSize: wizard.micState === 2 || step.failed ? 13.5 : 14
                font.weight: wizard.micState === 2 || step.failed ? Font.Normal : Font.DemiBold
                color: wizard.micState === 2 || step.failed ? Theme.salmon
                     : step.testing && step.meter.starting ? Qt.rgba(1, 1, 1, 0.45) : Theme.lime
            }
            // A microphone plugged in, or a sound server started, after the first try is found again.
            OnboardingButton {
                objectName: "micTryAgainButton"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: wizard.micState === 1 && step.failed
                kind: "small"
                text: step.t.micTryAgain
                onClicked: step.meter.start()
            }
            OnboardingButton {
                objectName: "openMicSettingsButton"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: wizard.micState === 2
                kind: "small"
                text: step.t.openMicSettings
                onClicked: wizard.openMicSettings()
            }
        }
    }
    Connections {
        target: wizard
        function onMicStateChanged() {
            if (wizard.micState === 1 && !step.testing && step.asked) {
                step.testing = true
                step.meter.start()
            }
        }
    }
    // Only an answer to this showing's own request starts the test.
    property bool asked: false
    function enable() { step.asked = true; wizard.enableMicrophone() }
}
