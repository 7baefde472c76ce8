import QtQuick
import QtQuick.Controls.Basic
import Wenlow.Shell 1.0
import Wenlow.Onboarding 1.0

// What is on: a heading and six rows. Rows that are on carry the lime check; the others say so plainly.
Column {
    id: step
    width: parent ? parent.width : 784
    spacing: 14
    readonly property var rows: WizardLogic.summaryRows({
        notch: appStore ? appStore.mode === "notch" : false,
        mic: wizard.micCanRecord,
        micProblem: wizard.micProblem,
        automation: wizard.automationState === 1,
        approvals: wizard.approvalsInstalledNow,
        statusLine: wizard.statusLineInstalledNow,
        github: wizard.githubConnected
    }, wizard.lang)
    Component.onCompleted: wizard.ensureSwitchesApplied()

    Text {
        text: wizard.texts.whatsOn
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: Font.Medium
        font.letterSpacing: 0.4
        color: Qt.rgba(1, 1, 1, 0.4)
    }
    // While the switches are applied (the agents may still be looked for) the summary is not yet
    // true: it is dimmed under a line that says so, and refreshed when done.
    Row {
        objectName: "applyingRow"
        visible: wizard.applying
        spacing: 8
        BusyIndicator {
            width: 16
            height: 16
            running: parent.visible
            anchors.verticalCenter: parent.verticalCenter
            contentItem: Item {
                RotationAnimator on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: wizard.applying }
                Rectangle { width: 16; height: 16; radius: 8; color: "transparent"; border.width: 2; border.color: Qt.rgba(1, 1, 1, 0.2) }
                Rectangle { width: 4; height: 4; radius: 2; x: 6; y: 0; color: Theme.lime }
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: wizard.texts.applyingChoices
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: Qt.rgba(1, 1, 1, 0.6)
        }
    }
    Column {
        objectName: "summary"
        spacing: 9
        opacity: wizard.applying ? 0.4 : 1.0
        Repeater {
            model: step.rows
            Row {
                objectName: "summaryRow" + index
                spacing: 10
                Text {
                    objectName: "mark"
                    width: 14
                    text: modelData.on ? "✓" : "–"
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: modelData.on ? Theme.lime : Qt.rgba(1, 1, 1, 0.35)
                }
                Text {
                    objectName: "text"
                    text: modelData.text
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    color: Qt.rgba(1, 1, 1, modelData.on ? 0.8 : 0.5)
                }
            }
        }
    }
}
