import QtQuick

// One switch: install or remove the approval hooks of the agents found.
SwitchRow {
    objectName: "approvalsRow"
    width: parent ? parent.width : 784
    title: wizard.texts.approvalsToggleLabel
    description: wizard.texts.toggleHelper
    on: wizard.approvalsOn
    onToggled: function(checked) { wizard.userSetApprovals(checked) }
}
