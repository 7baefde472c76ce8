import QtQuick
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// The recording strip's stop button: a rounded square in a ring.
Item {
    id: button
    signal activated()
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) button.activated() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) button.activated() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) button.activated() }
    Accessible.role: Accessible.Button
    Accessible.name: qsTranslate("Wenlow", "Stop")
    Accessible.onPressAction: button.activated()
    FocusRing { baseRadius: width / 2 }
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
