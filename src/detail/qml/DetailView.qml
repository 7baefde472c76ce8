import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// The detail page of one session inside the expanded island: a header (also the handle that drags
// the pill), the tab bar and the selected tab's body, which takes the remaining height.
Item {
    id: detail
    objectName: "detailView"
    property var session: null
    readonly property string sessionId: session ? session.id : ""
    readonly property var tabs: ["metrics", "progress", "chat", "pill"]
    readonly property var tabTitles: [qsTranslate("Wenlow", "Metrics"), qsTranslate("Wenlow", "Progress"),
                                      qsTranslate("Wenlow", "Chat"), "Pill"]

    // ---- Header ----------------------------------------------------------------------------------
    Item {
        id: header
        objectName: "detailHeader"
        width: parent.width
        // A session shown from an earlier read says so on a line of its own under the title row; the
        // header grows to hold it, so it never runs under the tab bar.
        height: 13 + 30 + 10 + (asOf.text.length > 0 ? asOf.implicitHeight + 4 : 0)

        // The whole header is the drag handle; the back button above it stays clickable.
        MouseArea {
            anchors.fill: parent
            preventStealing: true
            onPressed: (mouse) => pillDrag.press(mapToGlobal(mouse.x, mouse.y))
            onPositionChanged: (mouse) => { if (pressed) pillDrag.move(mapToGlobal(mouse.x, mouse.y)) }
            onReleased: (mouse) => pillDrag.release(mapToGlobal(mouse.x, mouse.y))
            onCanceled: pillDrag.cancel()
        }

        RowLayout {
            x: 12
            y: 13
            width: parent.width - 24
            height: 30
            spacing: 10
            BackButton {
                objectName: "detailBack"
                onClicked: store.route = "list"
            }
            AgentBadge {
                objectName: "detailBadge"
                agent: detail.session ? detail.session.agent : "claude"
                size: 30
            }
            Column {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: 2
                Text {
                    objectName: "detailTitle"
                    width: parent.width
                    text: detail.session ? detail.session.project : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Qt.rgba(1, 1, 1, 0.94)
                    maximumLineCount: 1
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "detailSubtitle"
                    width: parent.width
                    // A session listed before its agent named a model shows the agent alone.
                    text: !detail.session ? "" : detail.session.model ? detail.session.name + " \u00B7 " + detail.session.model
                                                                       : detail.session.name
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.family: "monospace"
                    color: Qt.rgba(1, 1, 1, 0.42)
                    maximumLineCount: 1
                    elide: Text.ElideRight
                }
            }
            Loader {
                objectName: "detailStatusDot"
                readonly property string status: detail.session ? detail.session.status : "idle"
                Layout.preferredWidth: 8
                Layout.preferredHeight: 8
                // A new dot for every status, so the pulse or blink matches it at once.
                sourceComponent: status === "running" ? runningDot
                                 : status === "waiting" ? waitingDot
                                 : status === "done" ? doneDot : idleDot
            }
            Component { id: runningDot; PulseDot { objectName: "dotRunning"; color: Theme.lime; size: 8; animated: true } }
            Component {
                id: waitingDot
                StatusDot { objectName: "dotWaiting"; color: Theme.amber; size: 8; glow: 3.5; blinkActive: true; blinkPeriod: 1.4 }
            }
            Component { id: doneDot; StatusDot { objectName: "dotDone"; color: Qt.rgba(1, 1, 1, 0.32); size: 8 } }
            Component { id: idleDot; StatusDot { objectName: "dotIdle"; color: Qt.rgba(1, 1, 1, 0.2); size: 8 } }
        }

        Text {
            id: asOf
            objectName: "detailAsOf"
            x: 12
            y: 13 + 30 + 6
            width: parent.width - 24
            visible: text.length > 0
            text: detail.session && detail.session.asOfLabel ? detail.session.asOfLabel : ""
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Theme.amber
            wrapMode: Text.Wrap
            maximumLineCount: 3
        }
    }

    // ---- Tab bar ---------------------------------------------------------------------------------
    Rectangle {
        id: tabBar
        objectName: "tabBar"
        x: 12
        y: header.height + 2
        width: parent.width - 24
        height: tabRow.height + 6
        radius: 12
        antialiasing: true
        color: Qt.rgba(1, 1, 1, 0.04)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.07)
        Row {
            id: tabRow
            x: 3
            y: 3
            width: parent.width - 6
            spacing: 2
            Repeater {
                model: detail.tabs.length
                DetailTabButton {
                    required property int index
                    objectName: "tab_" + detail.tabs[index]
                    width: (tabRow.width - 6) / 4
                    title: detail.tabTitles[index]
                    active: store.tab === detail.tabs[index]
                    onClicked: if (!active) store.tab = detail.tabs[index]
                }
            }
        }
    }

    // ---- Tab body --------------------------------------------------------------------------------
    Item {
        id: body
        objectName: "tabBody"
        anchors.top: tabBar.bottom
        anchors.topMargin: 6
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true

        Loader {
            objectName: "tabBodyLoader"
            anchors.fill: parent
            sourceComponent: store.tab === "metrics" ? metricsBody
                             : store.tab === "progress" ? progressBody
                             : store.tab === "chat" ? chatBody : pillBody
        }
    }

    // Metrics and Progress scroll inside the body, padded 10 / 14 / 16 / 14.
    component ScrollPage: Flickable {
        id: page
        default property alias content: holder.data
        contentWidth: width
        contentHeight: holder.childrenRect.height + 26
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        Item {
            id: holder
            x: 14
            y: 10
            width: page.width - 28
        }
    }
    Component {
        id: metricsBody
        ScrollPage {
            objectName: "metricsScroll"
            MetricsTab { width: parent.width; sessionId: detail.sessionId }
        }
    }
    Component {
        id: progressBody
        ScrollPage {
            objectName: "progressScroll"
            ProgressTab { width: parent.width; sessionId: detail.sessionId }
        }
    }
    // The Chat tab lays itself out; a new one (with a new recorder) each time it is shown.
    Component {
        id: chatBody
        ChatTab { sessionId: detail.sessionId }
    }
    // The assistant tab: a new one (with a new recorder) each time it is shown.
    Component {
        id: pillBody
        PillTab { sessionId: detail.sessionId; cwd: detail.session ? detail.session.cwd : "" }
    }
}
