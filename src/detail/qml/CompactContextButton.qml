import QtQuick
import QtQuick.Controls.Basic
import "qrc:/wenlow/shell"
import Wenlow.Shell 1.0

// Asks the agent to compact its context. After a press it rests for 2.5 s, so a double click sends
// one request.
Item {
    id: button
    signal activated()
    property bool justTapped: false
    readonly property int restMs: 2500
    width: 20
    height: 20
    opacity: justTapped ? 0.4 : 1
    property bool hover: mouse.containsMouse
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) button.tap() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) button.tap() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) button.tap() }
    Accessible.role: Accessible.Button
    Accessible.name: qsTranslate("Wenlow", "Compact context")
    Accessible.onPressAction: button.tap()
    FocusRing { baseRadius: 5 }

    function tap() {
        if (justTapped) return
        justTapped = true
        button.activated()
        rest.restart()
    }

    // Driven by the animation clock, so the rest can be stepped in tests. Not a PauseAnimation: while
    // only pauses run, Qt times them with a timer of its own instead of the animation clock.
    property real restProgress: 0
    SequentialAnimation {
        id: rest
        NumberAnimation { target: button; property: "restProgress"; from: 0; to: 1; duration: button.restMs }
        ScriptAction { script: button.justTapped = false }
    }

    Rectangle {
        anchors.fill: parent
        radius: 6
        antialiasing: true
        color: Qt.rgba(1, 1, 1, button.hover ? 0.08 : 0.05)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }
    Symbol {
        anchors.centerIn: parent
        name: "sparkles"
        size: 10.5
        color: Qt.rgba(1, 1, 1, button.hover ? 0.75 : 0.4)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }
    MouseArea {
        id: mouse
        objectName: "compactMouse"
        anchors.fill: parent
        enabled: !button.justTapped
        hoverEnabled: true
        onClicked: button.tap()
        IslandToolTip {
            shown: mouse.containsMouse
            delay: 800
            text: qsTranslate("Wenlow", "Compact context \u2014 same as typing /compact")
        }
    }
}
