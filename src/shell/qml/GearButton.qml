import QtQuick
import Wenlow.Shell 1.0

// The settings button of the list's footer.
Item {
    id: gear
    signal clicked()
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) gear.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) gear.clicked() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) gear.clicked() }
    Accessible.role: Accessible.Button
    Accessible.name: qsTr("Preferences")
    Accessible.onPressAction: gear.clicked()
    FocusRing { baseRadius: 7 }
    width: 28
    height: 28
    readonly property bool hover: area.containsMouse

    Rectangle {
        anchors.fill: parent
        radius: 7
        antialiasing: true
        color: Qt.rgba(1, 1, 1, gear.hover ? 0.08 : 0)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }
    Image {
        anchors.centerIn: parent
        width: 15
        height: 15
        sourceSize: Qt.size(30, 30)
        source: "qrc:/wenlow/shell/images/gear.svg"
        opacity: gear.hover ? 0.75 : 0.35
        Behavior on opacity { NumberAnimation { duration: 140; easing: Theme.quick } }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: gear.clicked()
    }
}
