import QtQuick
import QtQuick.Controls.Basic

// Integrations: what the application puts into the coding agents, and the assistant's tools.
ScrollView {
    id: page
    property color textColor
    property color secondary
    property color tertiary
    clip: true
    contentWidth: availableWidth

    Column {
        x: 20
        y: 20
        width: page.availableWidth - 40
        spacing: 20

        Column {
            spacing: 10
            width: parent.width
            Text { text: qsTr("CLI integrations"); textFormat: Text.PlainText; font.pixelSize: 13; font.weight: Font.DemiBold; color: page.textColor }
            PreferencesSwitch {
                title: qsTr("Claude usage (status line)")
                subtitle: qsTr("Shows your 5h/weekly limits in the footer.")
                on: prefs.usageOn
                textColor: page.textColor; secondary: page.secondary
                onToggled: function(checked) { prefs.usageOn = checked; }
            }
            PreferencesSwitch {
                title: qsTr("Approvals from the pill")
                subtitle: qsTr("Approve or reject agent actions without the terminal.")
                on: prefs.approvalsOn
                textColor: page.textColor; secondary: page.secondary
                onToggled: function(checked) { prefs.approvalsOn = checked; }
            }
            Text {
                objectName: "approvalsProblem"
                visible: text.length > 0
                width: parent.width
                text: prefs.approvalsProblem
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: "red"
                wrapMode: Text.WordWrap
            }
        }

        Rectangle { width: parent.width; height: 1; color: Qt.rgba(page.textColor.r, page.textColor.g, page.textColor.b, 0.12) }

        Column {
            spacing: 10
            width: parent.width
            Text { text: qsTr("Pill integrations"); textFormat: Text.PlainText; font.pixelSize: 13; font.weight: Font.DemiBold; color: page.textColor }
            PreferencesSwitch {
                title: qsTr("Coding sessions")
                subtitle: qsTr("Pill can see your live sessions and relay prompts to them.")
                on: prefs.pillSessionsOn
                textColor: page.textColor; secondary: page.secondary
                onToggled: function(checked) { prefs.pillSessionsOn = checked; }
            }
            PreferencesSwitch {
                title: "Calendar"
                subtitle: qsTr("Pill can read, create and reschedule your events.")
                on: prefs.pillCalendarOn
                textColor: page.textColor; secondary: page.secondary
                onToggled: function(checked) { prefs.pillCalendarOn = checked; }
            }
            Row {
                visible: prefs.calendarDenied
                spacing: 6
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Calendar access denied.")
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: "red"
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Open Settings")
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: page.textColor
                    MouseArea { anchors.fill: parent; onClicked: prefs.openCalendarSettings() }
                }
            }
            PreferencesSwitch {
                title: "GitHub"
                subtitle: qsTr("Official GitHub MCP — paste a personal access token below.")
                on: prefs.pillGithubOn
                textColor: page.textColor; secondary: page.secondary
                onToggled: function(checked) { prefs.pillGithubOn = checked; }
            }
            TextField {
                visible: prefs.pillGithubOn
                width: Math.min(parent.width, 380)
                height: 26
                echoMode: TextInput.Password
                font.family: "monospace"
                font.pixelSize: 11
                placeholderText: "github_pat_11ABCDEFG0123456789_…"
                text: prefs.githubToken
                onTextEdited: prefs.githubToken = text
                // Stored when committed: Return or leaving the field.
                onEditingFinished: prefs.commitGithubToken()
            }
            Text {
                text: qsTr("Gmail · Google Calendar — coming soon")
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: page.tertiary
            }
        }
    }
}
