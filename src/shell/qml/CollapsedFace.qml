import QtQuick
import Wenlow.Shell 1.0

// The collapsed island's face: "No sessions", or the count of live sessions and the avatar tiles.
Item {
    id: face
    property bool live: true
    readonly property int count: sessionModel.count
    implicitWidth: (count === 0 ? emptyRow.implicitWidth : activeRow.implicitWidth) + 8
    implicitHeight: Math.max(emptyRow.implicitHeight, activeRow.implicitHeight)
    width: implicitWidth
    height: implicitHeight

    Row {
        id: emptyRow
        objectName: "faceEmpty"
        visible: face.count === 0
        x: 4
        spacing: 8
        anchors.verticalCenter: parent.verticalCenter
        StatusDot {
            anchors.verticalCenter: parent.verticalCenter
            color: Qt.rgba(1, 1, 1, 0.25)
            size: 7
            glow: 0
        }
        Text {
            objectName: "faceText"
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("No sessions")
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Qt.rgba(1, 1, 1, 0.55)
        }
    }

    Row {
        id: activeRow
        objectName: "faceActive"
        visible: face.count > 0
        x: 4
        spacing: 9
        anchors.verticalCenter: parent.verticalCenter
        PulseDot {
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.lime
            size: 7
            animated: true
            live: face.live && face.count > 0
        }
        Text {
            objectName: "faceCount"
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("%1 active").arg(face.count)
            font.pixelSize: 13
            font.weight: Font.DemiBold
            font.letterSpacing: -0.1
            color: Qt.rgba(1, 1, 1, 0.94)
        }
        Item {
            width: 3
            height: 13
            anchors.verticalCenter: parent.verticalCenter
            Rectangle { x: 1; width: 1; height: 13; color: Qt.rgba(1, 1, 1, 0.14) }
        }
        AvatarStack {
            anchors.verticalCenter: parent.verticalCenter
            colors: [Qt.rgba(233 / 255, 161 / 255, 131 / 255, 0.9),
                     Qt.rgba(157 / 255, 182 / 255, 228 / 255, 0.9),
                     Qt.rgba(168 / 255, 210 / 255, 160 / 255, 0.9)]
        }
    }
}
