import QtQuick
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// The wide Approve (lime) or Reject (quiet) button of an action card.
Item {
    id: button
    property string title
    property bool primary: false
    signal activated()
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.activated() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.activated() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.activated() }
    Accessible.role: Accessible.Button
    Accessible.name: button.title
    Accessible.onPressAction: if (button.enabled) button.activated()
    FocusRing { baseRadius: 9 }
    implicitHeight: label.implicitHeight + 16
    readonly property bool hover: mouse.containsMouse && enabled
    opacity: enabled ? 1 : 0.5

    Rectangle {
        anchors.fill: parent
        radius: 9
        antialiasing: true
        color: button.primary ? Theme.lime : Qt.rgba(1, 1, 1, button.hover ? 0.1 : 0.06)
        border.width: button.primary ? 0 : 1
        border.color: Qt.rgba(1, 1, 1, 0.1)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }
    // Approve brightens a little under the pointer.
    Rectangle {
        anchors.fill: parent
        radius: 9
        antialiasing: true
        color: "white"
        opacity: button.primary && button.hover ? 0.05 : 0
        Behavior on opacity { NumberAnimation { duration: 140; easing: Theme.quick } }
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: button.title
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: button.primary ? Theme.hex("#0c0d0a") : Qt.rgba(1, 1, 1, 0.7)
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled
        onClicked: button.activated()
    }
}
