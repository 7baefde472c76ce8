import QtQuick
import Wenlow.Shell 1.0

// Typing prompts into sessions. Where no permission exists to ask for, the step says so and offers
// no button.
OnboardingCard {
    id: step
    width: parent ? parent.width : 784
    readonly property var t: wizard.texts
    Component.onCompleted: wizard.checkAutomation(false)

    Row {
        width: parent.width
        spacing: 14
        Rectangle {
            width: 38; height: 38; radius: 10
            color: Qt.rgba(1, 1, 1, 0.05)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.08)
            Text { anchors.centerIn: parent; text: ">_"; textFormat: Text.PlainText; font.family: "monospace"; font.pixelSize: 14; font.bold: true; color: Theme.lime }
        }
        Text {
            width: parent.width - 52
            anchors.verticalCenter: parent.verticalCenter
            text: step.t.automationBody
            textFormat: Text.PlainText
            font.pixelSize: 14
            color: Qt.rgba(1, 1, 1, 0.7)
            wrapMode: Text.WordWrap
        }
    }
    Column {
        spacing: 8
        OnboardingButton {
            objectName: "enableAutomationButton"
            visible: wizard.automationState === 0 && !wizard.automationUnavailable && !wizard.automationChecking
            kind: "primary"
            text: step.t.enableAutomation
            onClicked: wizard.checkAutomation(true)
        }
        Text {
            objectName: "automationStateText"
            visible: wizard.automationState !== 0 || wizard.automationUnavailable
            text: wizard.automationState === 1 ? step.t.automationGranted
                : wizard.automationState === 2 ? step.t.automationDenied : step.t.automationUnavailable
            textFormat: Text.PlainText
            font.pixelSize: wizard.automationState === 0 ? 13 : 14
            font.weight: wizard.automationState === 1 ? Font.DemiBold : Font.Normal
            color: wizard.automationState === 1 ? Theme.lime : wizard.automationState === 2 ? Theme.salmon : Qt.rgba(1, 1, 1, 0.45)
        }
    }
}
