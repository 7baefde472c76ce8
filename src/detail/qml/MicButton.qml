import QtQuick
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// Starts a dictation. The owner disables it and dims it from outside.
Item {
    id: button
    signal activated()
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.activated() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.activated() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.activated() }
    Accessible.role: Accessible.Button
    Accessible.name: qsTranslate("Wenlow", "Dictate")
    Accessible.onPressAction: if (button.enabled) button.activated()
    FocusRing { baseRadius: 11 }
    width: 34
    height: 34
    readonly property bool hover: mouse.containsMouse && enabled

    Rectangle {
        anchors.fill: parent
        radius: 11
        antialiasing: true
        color: button.hover ? Qt.rgba(Theme.lime.r, Theme.lime.g, Theme.lime.b, 0.12) : Qt.rgba(1, 1, 1, 0.06)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.1)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }
    Symbol {
        anchors.centerIn: parent
        name: "mic.fill"
        size: 14
        color: button.hover ? Theme.lime : Qt.rgba(1, 1, 1, 0.6)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled
        onClicked: button.activated()
    }
}
