import QtQuick
import Wenlow.Shell 1.0
import Wenlow.Onboarding 1.0
import "qrc:/wenlow/shell"

// The three coding agents, found or not, with an install button for each found one without a hook.
Column {
    id: step
    width: parent ? parent.width : 784
    spacing: 10
    readonly property var t: wizard.texts
    Component.onCompleted: wizard.detectAgents()

    Repeater {
        model: [{ agent: "claude", name: "Claude Code" }, { agent: "opencode", name: "OpenCode" },
                { agent: "codex", name: "Codex CLI" }]
        Rectangle {
            id: rowItem
            objectName: "agentRow_" + modelData.agent
            readonly property int state: modelData.agent === "claude" ? wizard.claudeAgentState
                                       : modelData.agent === "opencode" ? wizard.openCodeAgentState : wizard.codexAgentState
            readonly property var model: WizardLogic.agentRow(state, wizard.lang)
            width: step.width
            height: 38 + 26
            radius: 14
            color: Qt.rgba(1, 1, 1, 0.03)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.08)
            AgentBadge {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                agent: modelData.agent
                size: 38
            }
            Column {
                x: 16 + 38 + 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text { text: modelData.name; textFormat: Text.PlainText; font.pixelSize: 14; font.weight: Font.DemiBold; color: "white" }
                Text {
                    objectName: "agentStatus"
                    text: rowItem.model.status
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: rowItem.model.lime ? Theme.lime : Qt.rgba(1, 1, 1, rowItem.model.opacity)
                }
            }
            OnboardingButton {
                objectName: "installButton"
                visible: rowItem.model.button
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                kind: "small"
                text: step.t.installHook
                onClicked: modelData.agent === "claude" ? wizard.installClaude()
                         : modelData.agent === "opencode" ? wizard.installOpenCode() : wizard.installCodex()
            }
        }
    }
}
