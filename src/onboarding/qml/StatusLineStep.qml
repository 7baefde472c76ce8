import QtQuick
import Wenlow.Shell 1.0
import Wenlow.Onboarding 1.0

// The status-line switch, why it did not take when it did not, and under it the plan usage when it
// is known (else a note).
Column {
    id: step
    width: parent ? parent.width : 784
    spacing: 10
    readonly property var t: wizard.texts
    readonly property var usage: appStore ? appStore.claudeUsage : undefined
    readonly property var meters: usage ? WizardLogic.usageMeters(usage.fiveHour ? usage.fiveHour.usedPct : undefined,
                                                                  usage.sevenDay ? usage.sevenDay.usedPct : undefined, wizard.lang)
                                        : []
    // The switch shows off while Claude Code is not found: that needs the agents detected.
    Component.onCompleted: wizard.ensureAgentsDetected()

    SwitchRow {
        objectName: "statusLineRow"
        width: step.width
        title: step.t.statusLineToggleLabel
        description: step.t.toggleHelper
        on: wizard.statusLineOn
        onToggled: function(checked) { wizard.userSetStatusLine(checked) }
    }
    Text {
        objectName: "statusLineNote"
        visible: text.length > 0
        width: step.width
        text: wizard.statusLineNote
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: wizard.statusLineNoteIsFailure ? Theme.salmon : Qt.rgba(1, 1, 1, 0.45)
        wrapMode: Text.WordWrap
    }
    Text {
        objectName: "noUsage"
        visible: step.meters.length === 0
        width: step.width
        text: step.t.noUsageYet
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: Qt.rgba(1, 1, 1, 0.4)
        wrapMode: Text.WordWrap
    }
    Repeater {
        model: step.meters
        Column {
            objectName: "meter" + index
            width: step.width
            spacing: 6
            Item {
                width: parent.width
                height: label.height
                Text { id: label; text: modelData.label; textFormat: Text.PlainText; font.pixelSize: 12; color: Qt.rgba(1, 1, 1, 0.6) }
                Text { anchors.right: parent.right; text: modelData.percent; textFormat: Text.PlainText; font.pixelSize: 12; color: Theme.lime }
            }
            Item {
                width: parent.width
                height: 5
                Rectangle { anchors.fill: parent; radius: 2.5; color: Qt.rgba(1, 1, 1, 0.07) }
                Rectangle { width: parent.width * modelData.fill; height: 5; radius: 2.5; color: Theme.lime }
            }
        }
    }
}
