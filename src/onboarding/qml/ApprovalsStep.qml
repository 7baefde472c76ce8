import QtQuick
import Wenlow.Shell 1.0

// One switch: install or remove the approval hooks of the agents found. Under it, why the switch is
// not what the user set (no agent found, or a hook that could not be taken out).
Column {
    id: step
    width: parent ? parent.width : 784
    spacing: 10
    Component.onCompleted: wizard.ensureAgentsDetected()

    SwitchRow {
        objectName: "approvalsRow"
        width: step.width
        title: wizard.texts.approvalsToggleLabel
        description: wizard.texts.toggleHelper
        on: wizard.approvalsOn
        onToggled: function(checked) { wizard.userSetApprovals(checked) }
    }
    Text {
        objectName: "approvalsNote"
        visible: text.length > 0
        width: step.width
        text: wizard.approvalsNote
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: wizard.approvalsNoteIsFailure ? Theme.salmon : Qt.rgba(1, 1, 1, 0.45)
        wrapMode: Text.WordWrap
    }
}
