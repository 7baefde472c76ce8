import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Wenlow.Shell 1.0
import Wenlow.Detail 1.0

// What the agent is doing and how far it has come: status card, plan and subagents.
Column {
    id: tab
    objectName: "progressTab"
    property string sessionId
    readonly property alias model: progress
    readonly property QtObject appStore: store
    spacing: 0

    ProgressModel {
        id: progress
        store: tab.appStore
        sessionId: tab.sessionId
    }

    // A glowing dot that may blink (period 1.4 s).
    component GlowDot: Item {
        id: gd
        property color color
        property real size: 12
        property real glow: 4.5
        property bool blink: false
        width: size
        height: size
        opacity: blink ? blinkOpacity : 1
        property real blinkOpacity: 0.9
        SequentialAnimation on blinkOpacity {
            running: gd.blink
            loops: Animation.Infinite
            NumberAnimation { from: 0.9; to: 0.35; duration: 700; easing: Theme.easeInOut }
            NumberAnimation { from: 0.35; to: 0.9; duration: 700; easing: Theme.easeInOut }
        }
        RectangularGlow {
            anchors.fill: core
            glowRadius: gd.glow
            spread: 0
            cornerRadius: gd.size / 2 + glowRadius
            color: Qt.rgba(gd.color.r, gd.color.g, gd.color.b, 0.6)
            cached: true
        }
        Rectangle {
            id: core
            anchors.fill: parent
            radius: width / 2
            antialiasing: true
            color: gd.color
        }
    }

    // Status card.
    Rectangle {
        id: card
        objectName: "statusCard"
        readonly property color tone: Theme[progress.stateTone]
        width: tab.width
        height: cardRow.implicitHeight + 26
        radius: 14
        antialiasing: true
        color: Theme.cardFill
        border.width: 1
        border.color: Qt.rgba(tone.r, tone.g, tone.b, 0.18)
        RowLayout {
            id: cardRow
            x: 14
            y: 13
            width: parent.width - 28
            spacing: 12
            Item {
                objectName: "stateIndicator"
                implicitWidth: progress.indicator !== "" ? 22 : 12
                implicitHeight: implicitWidth
                Rectangle {
                    visible: progress.indicator !== ""
                    anchors.fill: parent
                    radius: 7
                    antialiasing: true
                    color: Qt.rgba(Theme.salmon.r, Theme.salmon.g, Theme.salmon.b, 0.16)
                    Text {
                        objectName: "indicatorText"
                        anchors.centerIn: parent
                        text: progress.indicator
                        font.pixelSize: 13
                        font.weight: Font.Bold
                        color: Theme.salmon
                    }
                }
                Loader {
                    // A new dot per state, so blinking starts and stops with it.
                    active: progress.indicator === ""
                    anchors.centerIn: parent
                    sourceComponent: progress.blinking ? blinkingDot : steadyDot
                }
                Component { id: blinkingDot; GlowDot { objectName: "stateDot"; color: card.tone; blink: true } }
                Component { id: steadyDot; GlowDot { objectName: "stateDot"; color: card.tone; blink: false } }
            }
            Column {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: 3
                Text {
                    objectName: "stateLabel"
                    text: progress.stateLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    font.letterSpacing: -0.2
                    color: card.tone
                }
                Text {
                    objectName: "cardText"
                    visible: text !== ""
                    width: parent.width
                    text: progress.cardText
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.family: "monospace"
                    color: Qt.rgba(1, 1, 1, 0.5)
                    maximumLineCount: 1
                    elide: Text.ElideRight
                }
            }
        }
    }

    // Plan.
    Column {
        objectName: "planSection"
        visible: progress.showPlan
        width: tab.width
        Item {
            width: parent.width
            height: planCaps.height + 27
            SectionCaps {
                id: planCaps
                x: 2
                y: 18
                text: "PLAN"
            }
            Text {
                objectName: "planCount"
                anchors.right: parent.right
                anchors.rightMargin: 2
                anchors.baseline: planCaps.baseline
                text: progress.doneText
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.family: "monospace"
                color: Qt.rgba(1, 1, 1, 0.45)
            }
        }
        MeterBar {
            objectName: "planMeter"
            width: parent.width
            pct: progress.todoPercent
            color: Theme.lime
            implicitHeight: 4
            radius: 4
        }
        Item { width: 1; height: 11 }
        Column {
            width: parent.width
            spacing: 9
            Repeater {
                model: progress.todos
                RowLayout {
                    objectName: "todoRow"
                    required property var modelData
                    width: tab.width
                    spacing: 9
                    Text {
                        Layout.alignment: Qt.AlignTop
                        text: modelData.done ? "\u2611" : "\u2610"
                        font.pixelSize: 14
                        color: modelData.done ? Theme.lime : Qt.rgba(1, 1, 1, 0.35)
                    }
                    Text {
                        objectName: "todoText"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        text: modelData.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        font.letterSpacing: -0.1
                        font.strikeout: modelData.done
                        color: Qt.rgba(1, 1, 1, modelData.done ? 0.4 : 0.86)
                    }
                }
            }
        }
        Text {
            objectName: "moreItems"
            visible: progress.moreText !== ""
            text: progress.moreText
            textFormat: Text.PlainText
            topPadding: 9
            leftPadding: 18
            font.pixelSize: 11
            color: Qt.rgba(1, 1, 1, 0.35)
        }
    }

    // Subagents.
    Column {
        objectName: "agentsSection"
        visible: progress.showAgents
        width: tab.width
        SectionCaps {
            objectName: "agentsCaption"
            text: progress.agentsCaption
            topPadding: 18
            leftPadding: 2
            rightPadding: 2
            bottomPadding: 10
        }
        Column {
            width: parent.width
            spacing: 8
            Repeater {
                model: progress.subagents
                DetailCard {
                    objectName: "agentRow"
                    required property var modelData
                    width: tab.width
                    height: agentRow.implicitHeight + 20
                    radius: 11
                    RowLayout {
                        id: agentRow
                        x: 12
                        y: 10
                        width: parent.width - 24
                        spacing: 10
                        GlowDot { size: 7; glow: 3.5; color: Theme[modelData.tone]; blink: true }
                        Column {
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            spacing: 2
                            Text {
                                width: parent.width
                                text: modelData.desc
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                font.weight: Font.Medium
                                color: Qt.rgba(1, 1, 1, 0.88)
                                maximumLineCount: 1
                                elide: Text.ElideRight
                            }
                            Text {
                                width: parent.width
                                text: modelData.verb
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                font.family: "monospace"
                                color: Qt.rgba(1, 1, 1, 0.45)
                                maximumLineCount: 1
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }
        }
    }

    Text {
        objectName: "progressEmpty"
        visible: progress.showEmpty
        width: tab.width
        topPadding: 48
        bottomPadding: 48
        horizontalAlignment: Text.AlignHCenter
        text: qsTranslate("Wenlow", "No active tasks or subagents")
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: Qt.rgba(1, 1, 1, 0.3)
    }
}
