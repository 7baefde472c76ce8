import QtQuick
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// One tab of the bar; the active one sits on a lifted, outlined chip.
Item {
    id: button
    property string title
    property bool active: false
    signal clicked()
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) button.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) button.clicked() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) button.clicked() }
    Accessible.role: Accessible.PageTab
    Accessible.name: button.title
    Accessible.onPressAction: button.clicked()
    Accessible.selectable: true
    Accessible.selected: button.active
    FocusRing { baseRadius: 9 }
    implicitHeight: label.implicitHeight + 14

    Rectangle {
        objectName: "tabChip"
        anchors.fill: parent
        radius: 9
        antialiasing: true
        color: Qt.rgba(1, 1, 1, button.active ? 0.1 : 0)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, button.active ? 0.06 : 0)
        Behavior on color { ColorAnimation { duration: 160; easing: Theme.fade } }
        Behavior on border.color { ColorAnimation { duration: 160; easing: Theme.fade } }
    }
    // The chip's shadow: a dark line under it.
    Rectangle {
        z: -1
        x: 1
        y: 1
        width: parent.width - 2
        height: parent.height
        radius: 9
        antialiasing: true
        color: Qt.rgba(0, 0, 0, button.active ? 0.3 : 0)
        Behavior on color { ColorAnimation { duration: 160; easing: Theme.fade } }
    }
    Text {
        id: label
        objectName: "tabTitle"
        anchors.centerIn: parent
        text: button.title
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.Medium
        color: Qt.rgba(1, 1, 1, button.active ? 0.95 : 0.45)
        Behavior on color { ColorAnimation { duration: 160; easing: Theme.fade } }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: button.clicked()
    }
}
