import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Shapes
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"
import Wenlow.Detail 1.0

// The assistant tab: the character with a status line, the conversation, and the dictate-then-ask
// bar. The model owns this tab's recorder: leaving the tab cancels a recording and sends nothing.
Item {
    id: tab
    objectName: "pillTab"
    property string sessionId
    property string cwd
    // The assistant store given to the overlay (none in some tests).
    readonly property QtObject agents: typeof pillAgents !== "undefined" ? pillAgents : null
    readonly property alias model: pillModel
    // Motion only while the tab is on screen.
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    PillTabModel {
        id: pillModel
        agent: tab.agents && tab.sessionId !== "" ? tab.agents.agentFor(tab.sessionId, tab.cwd) : null
        sessionId: tab.sessionId
    }

    // A small indeterminate progress indicator: a light arc turning.
    component Spinner: Item {
        id: spin
        property real diameter: 16
        property bool running: false
        implicitWidth: diameter
        implicitHeight: diameter
        Shape {
            anchors.fill: parent
            ShapePath {
                fillColor: "transparent"
                strokeColor: Qt.rgba(1, 1, 1, 0.55)
                strokeWidth: 2
                capStyle: ShapePath.RoundCap
                PathAngleArc {
                    centerX: spin.diameter / 2; centerY: spin.diameter / 2
                    radiusX: spin.diameter / 2 - 1.5; radiusY: spin.diameter / 2 - 1.5
                    startAngle: 0; sweepAngle: 270
                }
            }
            RotationAnimator on rotation {
                from: 0; to: 360; duration: 900; loops: Animation.Infinite
                running: spin.running
            }
        }
    }

    // ---- Header ------------------------------------------------------------------------------------
    Column {
        id: header
        objectName: "pillHeader"
        y: 12
        x: 22
        width: parent.width - 44
        spacing: 10

        Item {
            width: parent.width
            height: 130
            // The character's frame clock, as often as its quickest part needs (a few frames a second
            // for the slow idle breathing, twenty for the pulses of listening and working); stopped
            // off screen.
            Timer {
                id: frames
                objectName: "pillFrames"
                property real clock: 0
                property real started: Date.now()
                interval: PillMath.frameInterval(pillModel.visualState, character.size, glow.size)
                repeat: true
                running: tab.onScreen
                onTriggered: clock = Date.now() - started
            }
            PillGlow {
                id: glow
                anchors.centerIn: parent
                size: 200
                visualState: pillModel.visualState
                clock: frames.clock
            }
            PillCharacter {
                id: character
                anchors.centerIn: parent
                size: 120
                visualState: pillModel.visualState
                animating: tab.onScreen
                clock: frames.clock
            }
        }
        Text {
            objectName: "pillStatus"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: pillModel.statusTitle
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: Font.DemiBold
            font.letterSpacing: -0.1
            color: pillModel.visualState === "thinking" ? Theme.blue
                   : pillModel.visualState === "listening" ? "#FF7FE0" : Qt.rgba(1, 1, 1, 0.55)
            elide: Text.ElideRight
        }
    }

    // ---- Conversation ------------------------------------------------------------------------------
    ListView {
        id: list
        objectName: "pillThread"
        anchors.top: header.bottom
        anchors.topMargin: 4
        anchors.bottom: bar.top
        width: parent.width
        clip: true
        spacing: 10
        topMargin: 6
        bottomMargin: 6
        boundsBehavior: Flickable.StopAtBounds
        model: pillModel.turns
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // Opening leaves the list at its top; each turn added later scrolls to the last one. (The
        // rows come in one reset when the conversation is attached, and a clear leaves none.)
        Connections {
            target: pillModel.turns
            function onRowsInserted() { Qt.callLater(list.scrollToEnd) }
        }
        function scrollToEnd() {
            if (count === 0) return
            const from = contentY
            positionViewAtEnd()
            const to = contentY
            if (to === from) return
            contentY = from
            scroller.to = to
            scroller.restart()
        }
        NumberAnimation {
            id: scroller
            target: list
            property: "contentY"
            duration: 350
            easing.type: Easing.InOutQuad
            onFinished: list.positionViewAtEnd()
        }

        delegate: Item {
            id: row
            required property string turnId
            required property string who
            required property string text
            readonly property bool isUser: who === "user"
            readonly property real rowWidth: list.width - 40
            x: 20
            width: rowWidth
            height: Math.max(bubble.height, isUser ? 0 : 22)

            // The assistant's little check-mark avatar.
            Rectangle {
                visible: !row.isUser
                y: 2
                width: 20
                height: 20
                radius: 6
                antialiasing: true
                color: Qt.rgba(Theme.lime.r, Theme.lime.g, Theme.lime.b, 0.14)
                Text {
                    anchors.centerIn: parent
                    text: qsTranslate("Wenlow", "\u2713")
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.bold: true
                    color: Theme.lime
                }
            }
            Item {
                id: bubble
                objectName: row.isUser ? "pillUserBubble" : "pillReplyBubble"
                // A user bubble keeps 40 points of space on its left; a reply 28 for the avatar and 20 on its right.
                readonly property real maxText: row.isUser ? row.rowWidth - 40 - 24 : row.rowWidth - 28 - 20 - 24
                width: Math.min(bubbleText.implicitWidth, maxText) + 24
                height: bubbleText.height + 18
                x: row.isUser ? row.rowWidth - width : 28
                RoundedShape {
                    anchors.fill: parent
                    bottomRight: row.isUser ? 5 : 14
                    bottomLeft: row.isUser ? 14 : 5
                    fillColor: row.isUser ? Theme.lime : Qt.rgba(1, 1, 1, 0.05)
                    strokeColor: row.isUser ? "transparent" : Qt.rgba(1, 1, 1, 0.08)
                }
                Text {
                    id: bubbleText
                    objectName: "pillBubbleText"
                    x: 12
                    y: 9
                    width: Math.min(implicitWidth, bubble.maxText)
                    text: row.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    lineHeightMode: Text.FixedHeight
                    lineHeight: Math.ceil(font.pixelSize * 1.2) + 3
                    font.pixelSize: 13
                    color: row.isUser ? Theme.hex("#0c0d0a") : Qt.rgba(1, 1, 1, 0.85)
                }
            }
        }

        Text {
            objectName: "pillHint"
            visible: list.count === 0
            x: 16
            y: 30
            width: list.width - 32
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTranslate("Wenlow", "Ask something \u2014 and pick it up later, Pill keeps the context.")
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Qt.rgba(1, 1, 1, 0.32)
        }
    }

    // ---- Bottom bar --------------------------------------------------------------------------------
    Item {
        id: bar
        objectName: "pillBar"
        anchors.bottom: parent.bottom
        x: 18
        width: parent.width - 36
        height: 6 + (pillModel.row === "recording" ? strip.height : controls.height) + 14

        // Recording: cancel, waveform, running time and send.
        Rectangle {
            id: strip
            objectName: "pillRecordingStrip"
            visible: pillModel.row === "recording"
            y: 6
            width: parent.width
            height: 30 + 14
            radius: 16
            antialiasing: true
            color: Qt.rgba(1, 1, 1, 0.05)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.09)
            RowLayout {
                x: 10
                width: parent.width - 20
                height: parent.height
                spacing: 8
                Rectangle {
                    objectName: "pillCancel"
                    implicitWidth: 28
                    implicitHeight: 28
                    radius: 14
                    antialiasing: true
                    color: Qt.rgba(1, 1, 1, 0.07)
                    Text {
                        anchors.centerIn: parent
                        text: qsTranslate("Wenlow", "\u2715")
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Qt.rgba(1, 1, 1, 0.55)
                    }
                    MouseArea { anchors.fill: parent; onClicked: pillModel.cancelRecording() }
                    activeFocusOnTab: true
                    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) pillModel.cancelRecording() }
                    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) pillModel.cancelRecording() }
                    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) pillModel.cancelRecording() }
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTranslate("Wenlow", "Cancel")
                    Accessible.onPressAction: pillModel.cancelRecording()
                    FocusRing { baseRadius: 14 }
                }
                Loader {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 30
                    // A new waveform for each recording, so its bars start from rest.
                    active: strip.visible
                    sourceComponent: RecordingWaveform { barCount: 24; implicitHeight: 30 }
                }
                Text {
                    objectName: "pillElapsed"
                    Layout.minimumWidth: 32
                    text: pillModel.elapsedText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.family: "monospace"
                    color: Qt.rgba(1, 1, 1, 0.45)
                    horizontalAlignment: Text.AlignRight
                }
                Rectangle {
                    objectName: "pillSend"
                    implicitWidth: 30
                    implicitHeight: 30
                    radius: 10
                    antialiasing: true
                    color: Theme.lime
                    Text {
                        anchors.centerIn: parent
                        text: qsTranslate("Wenlow", "\u2191")
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.bold: true
                        color: Theme.hex("#0c0d0a")
                    }
                    MouseArea { anchors.fill: parent; onClicked: pillModel.stopAndAsk() }
                    activeFocusOnTab: true
                    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) pillModel.stopAndAsk() }
                    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) pillModel.stopAndAsk() }
                    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) pillModel.stopAndAsk() }
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTranslate("Wenlow", "Send")
                    Accessible.onPressAction: pillModel.stopAndAsk()
                    FocusRing { baseRadius: 10 }
                }
            }
        }

        // Otherwise: the clear button on the left, the microphone or the recorder's state on the right.
        RowLayout {
            id: controls
            objectName: "pillControls"
            visible: pillModel.row === "controls"
            y: 6
            width: parent.width
            height: 36
            spacing: 10

            PillClearButton {
                visible: pillModel.hasTurns
                enabled: pillModel.clearEnabled
                opacity: pillModel.clearEnabled ? 1 : 0.35
                onActivated: pillModel.clearConversation()
            }
            Item { Layout.fillWidth: true }

            // Preparing or transcribing.
            RowLayout {
                objectName: "pillProgressRow"
                visible: pillModel.control === "preparing" || pillModel.control === "transcribing"
                spacing: 6
                Spinner { diameter: 14; running: parent.visible && tab.onScreen }
                Text {
                    objectName: "pillProgressText"
                    text: pillModel.controlText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: Qt.rgba(1, 1, 1, 0.35)
                }
            }
            // A failure: one line, a tap dismisses it.
            Text {
                objectName: "pillError"
                visible: pillModel.control === "error"
                Layout.fillWidth: true
                Layout.maximumWidth: controls.width - (pillModel.hasTurns ? 38 : 0)
                horizontalAlignment: Text.AlignRight
                text: pillModel.control === "error" ? pillModel.controlText : ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Qt.rgba(1, 1, 1, 0.5)
                maximumLineCount: 1
                elide: Text.ElideRight
                MouseArea { anchors.fill: parent; onClicked: pillModel.dismissError() }
            }
            Text {
                objectName: "pillDenied"
                visible: pillModel.control === "denied"
                text: pillModel.control === "denied" ? pillModel.controlText : ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: Theme.salmon
                MouseArea { anchors.fill: parent; onClicked: pillModel.openSettings() }
            }
            Spinner {
                objectName: "pillSpinner"
                visible: pillModel.control === "spinner"
                diameter: 18
                running: visible && tab.onScreen
            }
            // The microphone: a lime disc with a soft lime shadow.
            Item {
                id: mic
                objectName: "pillMic"
                visible: pillModel.control === "mic"
                readonly property string tooltip: pillModel.micTooltip
                implicitWidth: 32
                implicitHeight: 32
                Rectangle {
                    x: -3
                    y: 0
                    width: 38
                    height: 38
                    radius: 19
                    color: Qt.rgba(Theme.lime.r, Theme.lime.g, Theme.lime.b, 0.12)
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 16
                    antialiasing: true
                    color: Theme.lime
                }
                Symbol {
                    anchors.centerIn: parent
                    name: "mic.fill"
                    size: 13
                    color: Theme.hex("#0c0d0a")
                }
                MouseArea {
                    id: micMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: pillModel.startRecording()
                }
                IslandToolTip {
                    shown: micMouse.containsMouse
                    delay: 600
                    text: mic.tooltip
                }
                activeFocusOnTab: true
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) pillModel.startRecording() }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) pillModel.startRecording() }
                Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) pillModel.startRecording() }
                Accessible.role: Accessible.Button
                Accessible.name: mic.tooltip
                Accessible.onPressAction: pillModel.startRecording()
                FocusRing { baseRadius: 16 }
            }
        }
    }
}
