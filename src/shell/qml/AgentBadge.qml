import QtQuick
import Wenlow.Shell 1.0

// The agent's mark on a small rounded tile.
Item {
    id: badge
    property string agent: "claude"
    property real size: 30
    width: size
    height: size

    Rectangle {
        anchors.fill: parent
        radius: 8
        antialiasing: true
        color: badge.agent === "opencode" ? Theme.hex("#4B4646") : Qt.rgba(1, 1, 1, 0.05)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.06)
    }
    Image {
        objectName: "badgeImage"
        visible: badge.agent === "claude" || badge.agent === "codex"
        anchors.centerIn: parent
        width: badge.size * 0.6
        height: badge.size * 0.6
        sourceSize: Qt.size(width * 2, height * 2)
        fillMode: Image.PreserveAspectFit
        source: !visible ? "" : badge.agent === "claude" ? "qrc:/wenlow/shell/images/ClaudeCodeIcon.svg"
                                                          : "qrc:/wenlow/shell/images/CodexIcon.svg"
    }
    OpenCodeMark {
        objectName: "badgeOpenCode"
        visible: badge.agent === "opencode"
        anchors.centerIn: parent
        width: badge.size * 0.5
        height: badge.size * 0.5
        color: Theme.hex("#F1ECEC")
    }
    Text {
        visible: badge.agent === "cursor"
        anchors.centerIn: parent
        text: "\u25B9"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: Theme.hex("#9DB6E4")
    }
}
