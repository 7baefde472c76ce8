import QtQuick
import QtQuick.Controls.Basic

// The preferences window's content: the tab bar over the selected tab's page.
Rectangle {
    id: root
    width: 480
    height: 480
    color: palette.window

    SystemPalette { id: palette; colorGroup: SystemPalette.Active }
    readonly property color textColor: palette.windowText
    readonly property color secondary: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.55)
    readonly property color tertiary: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.32)
    readonly property color accent: "#2F7CF6"

    Column {
        anchors.fill: parent
        spacing: 0

        Item {
            width: parent.width
            height: tabRow.height + 16
            Row {
                id: tabRow
                anchors.centerIn: parent
                spacing: 4
                Repeater {
                    model: [
                        { key: "general", title: qsTr("General"), icon: "gear" },
                        { key: "integrations", title: qsTr("Integrations"), icon: "puzzle" },
                        { key: "about", title: qsTr("About"), icon: "info" }
                    ]
                    delegate: PreferencesTabButton {
                        required property var modelData
                        title: modelData.title
                        icon: modelData.icon
                        selected: prefs.tab === modelData.key
                        accent: root.accent
                        secondary: root.secondary
                        onClicked: prefs.tab = modelData.key
                    }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(root.textColor.r, root.textColor.g, root.textColor.b, 0.12) }

        Loader {
            width: parent.width
            height: root.height - y
            sourceComponent: prefs.tab === "integrations" ? integrationsPage
                           : prefs.tab === "about" ? aboutPage : generalPage
        }
    }

    Component {
        id: generalPage
        PreferencesGeneral { textColor: root.textColor; secondary: root.secondary }
    }
    Component {
        id: integrationsPage
        PreferencesIntegrations { textColor: root.textColor; secondary: root.secondary; tertiary: root.tertiary }
    }
    Component {
        id: aboutPage
        PreferencesAbout { secondary: root.secondary; tertiary: root.tertiary }
    }
}
