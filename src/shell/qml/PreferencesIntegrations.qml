import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs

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
            Text {
                objectName: "usageProblem"
                visible: text.length > 0
                width: parent.width
                text: prefs.usageProblem
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: "red"
                wrapMode: Text.WordWrap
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
            // What is missing, and the two ways out: make the calendar folder, or pick one.
            Column {
                objectName: "calendarDeniedRow"
                visible: prefs.calendarDenied
                width: parent.width
                spacing: 6
                Text {
                    objectName: "calendarProblem"
                    width: parent.width
                    text: prefs.calendarProblemText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: "red"
                    wrapMode: Text.WrapAnywhere
                }
                Row {
                    spacing: 8
                    PreferencesButton {
                        objectName: "createCalendarButton"
                        visible: prefs.canCreateCalendar
                        text: qsTr("Create Calendar")
                        onClicked: prefs.createCalendar()
                    }
                    PreferencesButton {
                        objectName: "chooseCalendarFolderButton"
                        text: qsTr("Choose Folder…")
                        onClicked: folderDialog.open()
                    }
                }
                FolderDialog {
                    id: folderDialog
                    // Made before the page is in the window: Qt's own dialog (no native one) opens nowhere without it.
                    parentWindow: page.Window.window
                    title: qsTr("Choose the calendar folder")
                    onAccepted: prefs.useCalendarFolder(selectedFolder.toString())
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
                objectName: "tokenField"
                visible: prefs.pillGithubOn
                Accessible.name: qsTr("GitHub personal access token")
                width: Math.min(parent.width, 380)
                height: 26
                echoMode: TextInput.Password
                font.family: "monospace"
                font.pixelSize: 11
                // No example while the keyring has not answered: an empty field there is not "no token".
                placeholderText: prefs.githubTokenNote.length > 0 ? "" : "github_pat_11ABCDEFG0123456789_…"
                text: prefs.githubToken
                onTextEdited: prefs.githubToken = text
                // Stored when committed: Return or leaving the field.
                onEditingFinished: prefs.commitGithubToken()
            }
            Text {
                objectName: "tokenNote"
                visible: prefs.pillGithubOn && text.length > 0
                width: Math.min(parent.width, 380)
                text: prefs.githubTokenNote
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: page.secondary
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
