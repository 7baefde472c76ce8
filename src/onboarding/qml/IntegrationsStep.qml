import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// What the assistant may draw on: the sessions (always), the calendar and GitHub.
Column {
    id: step
    width: parent ? parent.width : 784
    spacing: 10
    readonly property var t: wizard.texts
    // Asks the wizard to scroll an item into view (a message that appears below the fold).
    signal revealRequested(Item item)
    // Asks the wizard to focus its way on (the field and button that had the keyboard are gone).
    signal wayOnRequested()
    // A Connect the user started, until it ends.
    property bool connecting: false
    function connect() {
        if (!wizard.canConnect || wizard.githubSaving) return
        step.connecting = true
        wizard.saveGithubToken()
    }
    Connections {
        target: wizard
        function onGithubChanged() {
            if (!step.connecting || wizard.githubSaving) return
            step.connecting = false
            if (wizard.githubConnected) step.wayOnRequested()
        }
    }

    OnboardingCard {
        width: step.width
        Item {
            width: parent.width
            height: Math.max(sessionsText.height, pill.height)
            Column {
                id: sessionsText
                width: parent.width - pill.width - 14
                spacing: 5
                Text { text: step.t.sessionsTitle; textFormat: Text.PlainText; font.pixelSize: 15; font.weight: Font.DemiBold; color: "white" }
                Text { text: step.t.sessionsDesc; textFormat: Text.PlainText; font.pixelSize: 13; color: Qt.rgba(1, 1, 1, 0.45) }
            }
            OnboardingPill { id: pill; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: step.t.alwaysOn }
        }
    }
    OnboardingCard {
        width: step.width
        SwitchRow {
            objectName: "calendarRow"
            width: parent.width
            title: step.t.calendarTitle
            description: step.t.calendarDesc
            on: wizard.calendarOn
            // Only the user's own change clears the denied row; the store's refusal keeps it.
            onToggled: function(checked) { wizard.userSetCalendar(checked) }
        }
        // What is missing, and the two ways out: make the calendar folder, or pick one.
        Column {
            objectName: "calendarDeniedRow"
            visible: wizard.calendarDenied
            width: parent.width
            spacing: 8
            onVisibleChanged: if (visible) Qt.callLater(function() { step.revealRequested(deniedRow) })
            id: deniedRow
            Text {
                objectName: "calendarProblem"
                width: parent.width
                text: wizard.calendarProblemText
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Theme.salmon
                wrapMode: Text.WrapAnywhere
            }
            Row {
                spacing: 8
                OnboardingButton {
                    objectName: "createCalendarButton"
                    visible: wizard.canCreateCalendar
                    kind: "small"
                    text: step.t.createCalendar
                    onClicked: wizard.createCalendar()
                }
                OnboardingButton {
                    objectName: "chooseCalendarFolderButton"
                    kind: "small"
                    text: step.t.chooseCalendarFolder
                    onClicked: {
                        folderDialog.currentFolder = wizard.calendarDialogFolder
                        folderDialog.open()
                    }
                }
            }
            FolderDialog {
                id: folderDialog
                // Made before the step is in the window: Qt's own dialog (no native one) opens nowhere without it.
                parentWindow: deniedRow.Window.window
                title: step.t.chooseCalendarFolder
                onAccepted: wizard.useCalendarFolder(selectedFolder.toString())
            }
        }
    }
    OnboardingCard {
        width: step.width
        Text { text: "GitHub"; textFormat: Text.PlainText; font.pixelSize: 15; font.weight: Font.DemiBold; color: "white" }
        Text { width: parent.width; text: step.t.githubDesc; textFormat: Text.PlainText; font.pixelSize: 13; color: Qt.rgba(1, 1, 1, 0.45); wrapMode: Text.WordWrap }
        Text {
            objectName: "githubConnected"
            visible: wizard.githubConnected
            text: "✓ " + step.t.githubConnected
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Theme.lime
        }
        Row {
            visible: !wizard.githubConnected
            spacing: 8
            TextField {
                id: tokenField
                objectName: "tokenField"
                width: 320
                echoMode: TextInput.Password
                placeholderText: "ghp_…"
                font.family: "monospace"
                font.pixelSize: 12
                text: wizard.githubToken
                onTextEdited: wizard.githubToken = text
                onAccepted: step.connect()
                color: "white"
                placeholderTextColor: Qt.rgba(1, 1, 1, 0.3)
                background: Rectangle {
                    radius: 6
                    color: Qt.rgba(1, 1, 1, 0.06)
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.14)
                    FocusRing { shown: tokenField.activeFocus; baseRadius: 6 }
                }
                Accessible.name: "GitHub"
            }
            OnboardingButton {
                objectName: "connectButton"
                anchors.verticalCenter: parent.verticalCenter
                kind: "small"
                text: step.t.connect
                enabled: wizard.canConnect && !wizard.githubSaving
                onClicked: step.connect()
            }
        }
        Text {
            objectName: "githubWaiting"
            visible: wizard.githubSaving
            width: parent.width
            text: step.t.githubWaiting
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Qt.rgba(1, 1, 1, 0.6)
            wrapMode: Text.WordWrap
        }
        Text {
            id: saveFailed
            objectName: "githubSaveFailed"
            visible: wizard.githubSaveFailed && !wizard.githubConnected && !wizard.githubSaving
            onVisibleChanged: if (visible) Qt.callLater(function() { step.revealRequested(saveFailed) })
            width: parent.width
            text: step.t.githubSaveFailed
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Theme.salmon
            wrapMode: Text.WordWrap
        }
    }
}
