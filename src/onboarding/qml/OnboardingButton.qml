import QtQuick
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// The wizard's capsule buttons: "primary" (lime), "secondary" (outlined), "small" (tinted) and
// "plain" (the bare label). The pressed look switches at once; a disabled button looks the same.
// Reached with Tab and pressed with Return or Space, like any button.
Item {
    id: button
    property string text
    property string kind: "primary"
    property bool enabled: true
    readonly property bool pressed: area.pressed
    signal clicked()

    readonly property real fontSize: kind === "small" ? 12.5 : kind === "plain" ? 13 : 14.5
    readonly property real padX: kind === "primary" ? 26 : kind === "secondary" ? 22 : kind === "small" ? 16 : 0
    readonly property real padY: kind === "small" ? 8 : kind === "plain" ? 0 : 11
    implicitWidth: label.implicitWidth + 2 * padX
    implicitHeight: label.implicitHeight + 2 * padY
    width: implicitWidth
    height: implicitHeight
    opacity: (kind === "secondary" || kind === "small") && pressed ? 0.7 : 1.0

    activeFocusOnTab: button.enabled
    function activate() { if (button.enabled && button.visible) button.clicked() }
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) activate() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) activate() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) activate() }
    Accessible.role: Accessible.Button
    Accessible.name: button.text
    Accessible.onPressAction: activate()

    FocusRing { baseRadius: button.kind === "plain" ? 4 : button.height / 2 }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        visible: button.kind !== "plain"
        color: button.kind === "primary" ? Qt.rgba(Theme.lime.r, Theme.lime.g, Theme.lime.b, button.pressed ? 0.8 : 1.0)
             : button.kind === "small" ? Qt.rgba(1, 1, 1, 0.07) : "transparent"
        border.width: button.kind === "primary" ? 0 : 1
        border.color: button.kind === "secondary" ? Qt.rgba(1, 1, 1, 0.18) : Qt.rgba(1, 1, 1, 0.14)
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        font.pixelSize: button.fontSize
        font.weight: button.kind === "secondary" ? Font.Medium : button.kind === "plain" ? Font.Normal : Font.DemiBold
        color: button.kind === "primary" ? "#0c0d0a" : button.kind === "secondary" ? Qt.rgba(1, 1, 1, 0.8)
             : button.kind === "plain" ? Qt.rgba(1, 1, 1, 0.5) : "white"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
