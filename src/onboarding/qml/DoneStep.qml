import QtQuick
import Wenlow.Shell 1.0
import Wenlow.Onboarding 1.0

// What is on: a heading and six rows. Rows that are on carry the lime check; the others say so plainly.
Column {
    id: step
    width: parent ? parent.width : 784
    spacing: 14
    readonly property var rows: WizardLogic.summaryRows({
        notch: appStore ? appStore.mode === "notch" : false,
        mic: wizard.micState === 1,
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
    Column {
        spacing: 9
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
