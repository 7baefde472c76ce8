import QtQuick

// One tab of the preferences' tab bar: its icon above its title, tinted when selected.
Item {
    id: tab
    property string icon
    property string title
    property bool selected: false
    property color accent
    property color secondary
    signal clicked()
    width: 68
    height: 46
    objectName: "tab_" + icon

    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) tab.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) tab.clicked() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) tab.clicked() }
    Accessible.role: Accessible.PageTab
    Accessible.name: tab.title
    Accessible.selectable: true
    Accessible.selected: tab.selected
    Accessible.onPressAction: tab.clicked()
    FocusRing { gap: 1; baseRadius: 7; ringColor: tab.accent }

    Rectangle {
        anchors.fill: parent
        radius: 7
        color: tab.selected ? Qt.rgba(tab.accent.r, tab.accent.g, tab.accent.b, 0.16) : "transparent"
    }
    Column {
        anchors.centerIn: parent
        spacing: 4
        PreferencesIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            kind: tab.icon
            color: tab.selected ? tab.accent : tab.secondary
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: tab.title
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: tab.selected ? tab.accent : tab.secondary
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: tab.clicked()
    }
}
