import QtQuick

// About: the privacy line and the version.
Item {
    id: page
    property color secondary
    property color tertiary

    Column {
        x: 20
        y: 20
        spacing: 6
        Row {
            spacing: 5
            PreferencesIcon { kind: "shield"; color: page.secondary; width: 13; height: 13; anchors.verticalCenter: parent.verticalCenter }
            Text { text: qsTr("All local · no telemetry"); textFormat: Text.PlainText; font.pixelSize: 12; color: page.secondary }
        }
        Text { text: prefs.versionText; textFormat: Text.PlainText; font.pixelSize: 11; color: page.tertiary }
    }
}
