import QtQuick
import Wenlow.Shell 1.0

// The recording strip's stop button: a rounded square in a ring.
Item {
    id: button
    signal activated()
    width: 30
    height: 30
    readonly property bool hover: mouse.containsMouse

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        antialiasing: true
        color: Qt.rgba(1, 1, 1, button.hover ? 0.1 : 0.06)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.12)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }
    Rectangle {
        anchors.centerIn: parent
        width: 10
        height: 10
        radius: 3
        antialiasing: true
        color: Qt.rgba(1, 1, 1, 0.75)
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.activated()
    }
}
