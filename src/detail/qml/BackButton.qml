import QtQuick
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// "‹" on a faint rounded square that brightens under the pointer.
Item {
    id: button
    signal clicked()
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) button.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) button.clicked() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) button.clicked() }
    Accessible.role: Accessible.Button
    Accessible.name: qsTranslate("Wenlow", "Back")
    Accessible.onPressAction: button.clicked()
    FocusRing { baseRadius: 8 }
    width: 28
    height: 28
    readonly property bool hover: mouse.containsMouse

    Rectangle {
        anchors.fill: parent
        radius: 8
        antialiasing: true
        color: Qt.rgba(1, 1, 1, button.hover ? 0.1 : 0.05)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }
    Text {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -1
        text: qsTranslate("Wenlow", "\u2039")
        font.pixelSize: 17
        color: Qt.rgba(1, 1, 1, 0.7)
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }
}
