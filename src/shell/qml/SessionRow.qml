import QtQuick
import Wenlow.Shell 1.0

// One session: status dot, agent badge, status and project lines, tokens and a chevron.
Item {
    id: row
    objectName: "sessionRow_" + sessionId
    required property string sessionId
    required property string agent
    required property string name
    required property string project
    required property string tokens
    required property string status
    required property string statusLabel
    required property bool needsApproval
    required property bool running
    // The terminal it runs in and its title ("" when neither is known).
    required property string distinction
    // "same conversation open in pts/3" ("" unless another process holds the conversation too).
    required property string sharedNote
    property bool live: true
    readonly property bool hover: mouse.containsMouse
    signal clicked()
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) row.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) row.clicked() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) row.clicked() }
    Accessible.role: Accessible.Button
    Accessible.name: row.name + ", " + row.statusLabel + (row.distinction.length > 0 ? ", " + row.distinction : "")
                     + (row.sharedNote.length > 0 ? ", " + row.sharedNote : "")
    Accessible.onPressAction: row.clicked()
    FocusRing { baseRadius: 11 }
    height: 52

    Rectangle {
        anchors.fill: parent
        radius: 11
        antialiasing: true
        color: Qt.rgba(1, 1, 1, row.hover ? 0.055 : 0)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.clicked()
    }

    // A running session gets a new pulse dot; the other states share one dot. The choice reads
    // `status` alone so a new dot already sees the status it is made for.
    Loader {
        id: dot
        objectName: "rowDot"
        x: 10
        width: 8
        height: 8
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: row.status === "running" && !row.needsApproval ? pulse : steady
    }
    Component {
        id: pulse
        PulseDot { color: Theme.lime; size: 8; animated: true; live: row.live }
    }
    Component {
        id: steady
        StatusDot {
            readonly property bool waiting: row.status === "waiting" || row.needsApproval
            size: 8
            color: waiting ? Theme.amber : Qt.rgba(1, 1, 1, row.status === "done" ? 0.32 : 0.2)
            glow: waiting ? 3.5 : 0
            blinkActive: waiting
            blinkPeriod: 1.4
            live: row.live
        }
    }

    AgentBadge {
        id: badge
        objectName: "rowBadge"
        x: 10 + 8 + 11
        anchors.verticalCenter: parent.verticalCenter
        agent: row.agent
        size: 30
    }

    Text {
        id: chevron
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: "\u203A"
        font.pixelSize: 15
        color: Qt.rgba(1, 1, 1, row.hover ? 0.5 : 0.28)
        Behavior on color { ColorAnimation { duration: 140; easing: Theme.quick } }
    }

    Text {
        id: tokenText
        objectName: "rowTokens"
        anchors.right: chevron.left
        anchors.rightMargin: 11
        anchors.verticalCenter: parent.verticalCenter
        text: row.tokens
        textFormat: Text.PlainText
        font.pixelSize: 11
        font.family: "monospace"
        color: Qt.rgba(1, 1, 1, 0.34)
    }

    Column {
        id: lines
        anchors.left: badge.right
        anchors.leftMargin: 11
        anchors.right: tokenText.left
        anchors.rightMargin: 11
        anchors.verticalCenter: parent.verticalCenter
        spacing: row.sharedNote.length > 0 ? 0 : 2

        Item {
            width: parent.width
            height: statusText.visible ? statusText.implicitHeight : shimmer.implicitHeight
            Text {
                id: statusText
                objectName: "rowStatus"
                visible: row.needsApproval || !row.running
                width: parent.width
                text: row.needsApproval ? qsTr("Needs your approval") : row.statusLabel
                textFormat: Text.PlainText
                font.family: Theme.rowFont.family
                font.pixelSize: Theme.rowFont.pixelSize
                font.weight: Theme.rowFont.weight
                font.letterSpacing: -0.1
                color: row.needsApproval ? Theme.amber : Theme.text
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            ShimmerText {
                id: shimmer
                objectName: "rowShimmer"
                visible: !statusText.visible
                width: Math.min(implicitWidth, parent.width)
                text: row.statusLabel
                live: row.live && visible
            }
        }
        Row {
            objectName: "rowProject"
            width: parent.width
            clip: true
            // A long project name gives way to the agent's name, which is short and tells sessions apart;
            // the project keeps at least half the line.
            Text {
                id: projectText
                objectName: "rowProjectName"
                width: Math.min(implicitWidth, Math.max(parent.width / 2, parent.width - agentNameText.implicitWidth))
                text: row.project
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.letterSpacing: -0.1
                color: Qt.rgba(1, 1, 1, 0.92)
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                id: agentNameText
                objectName: "rowAgentName"
                width: Math.max(0, parent.width - projectText.width)
                anchors.baseline: projectText.baseline
                text: "  -  " + row.name + (row.distinction.length > 0 ? " \u00B7 " + row.distinction : "")
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.family: "monospace"
                font.letterSpacing: -0.1
                color: Qt.rgba(1, 1, 1, 0.4)
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        // On a line of its own, reaching under the token count: the title above may be cut, this never.
        Text {
            id: sharedNoteText
            objectName: "rowSharedNote"
            visible: row.sharedNote.length > 0
            width: chevron.x - 10 - lines.x
            text: row.sharedNote
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.family: "monospace"
            font.letterSpacing: -0.1
            color: Qt.rgba(1, 0.81, 0.48, 0.75)
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
}
