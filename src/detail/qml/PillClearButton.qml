import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// Clears the assistant conversation: a paintbrush on a small rounded square.
Item {
    id: button
    objectName: "pillClearButton"
    signal activated()
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.activated() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.activated() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.activated() }
    Accessible.role: Accessible.Button
    Accessible.name: button.tooltip
    Accessible.onPressAction: if (button.enabled) button.activated()
    FocusRing { baseRadius: 8 }
    readonly property string tooltip: qsTranslate("Wenlow", "Clear conversation and start a new one")
    property bool hover: false
    width: 28
    height: 28

    Rectangle {
        anchors.fill: parent
        radius: 8
        antialiasing: true
        color: Qt.rgba(1, 1, 1, button.hover ? 0.08 : 0.05)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }
    // A paintbrush on a 24-unit grid, drawn at 13 points.
    Shape {
        id: brush
        width: 13
        height: 13
        anchors.centerIn: parent
        property color tint: Qt.rgba(1, 1, 1, button.hover ? 0.75 : 0.4)
        Behavior on tint { ColorAnimation { duration: 140; easing: Theme.quick } }
        ShapePath {
            scale: Qt.size(13 / 24, 13 / 24)
            fillColor: brush.tint
            strokeColor: "transparent"
            strokeWidth: -1
            PathSvg { path: "M20.3 2.3a1.6 1.6 0 0 1 2.3 2.3l-8.4 9.6l-3.5-3.5zM9.7 11.8l3.5 3.5c-.4 3.6-3 6.2-7 6.7c-1.7.2-3.6-.1-5.2-.9c1.9-.9 2.4-2.1 2.6-3.6c.4-3.2 2.9-5.4 6.1-5.7z" }
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled
        onEntered: button.hover = true
        onExited: button.hover = false
        onClicked: button.activated()
    }
    IslandToolTip {
        shown: button.hover
        delay: 600
        text: button.tooltip
    }
}
