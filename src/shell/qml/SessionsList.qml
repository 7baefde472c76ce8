import QtQuick
import QtQuick.Controls.Basic
import Wenlow.Shell 1.0

// Header with the counts, the scrolling rows (or the empty state), and the footer with the gear.
Item {
    id: list
    property bool live: true
    readonly property int count: sessionModel.count

    // Header: a tap collapses the island, a drag moves the pill.
    Item {
        id: header
        objectName: "listHeader"
        width: parent.width
        height: 47

        MouseArea {
            anchors.fill: parent
            preventStealing: true
            onPressed: (mouse) => pillDrag.press(mapToGlobal(mouse.x, mouse.y))
            onPositionChanged: (mouse) => { if (pressed) pillDrag.move(mapToGlobal(mouse.x, mouse.y)) }
            onReleased: (mouse) => {
                if (pillDrag.release(mapToGlobal(mouse.x, mouse.y)) && overlay.acceptsHeaderTap()) {
                    store.expanded = false
                    store.route = "list"
                }
            }
            onCanceled: pillDrag.cancel()
        }

        Row {
            x: 16
            y: 15
            height: 20
            spacing: 10
            PulseDot {
                anchors.verticalCenter: parent.verticalCenter
                color: Theme.lime
                size: 7
                animated: true
                live: list.live
            }
            Text {
                objectName: "listTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Sessions")
                font.family: Theme.titleFont.family
                font.pixelSize: Theme.titleFont.pixelSize
                font.weight: Theme.titleFont.weight
                font.letterSpacing: -0.2
                color: Theme.text
            }
            Text {
                objectName: "listCount"
                anchors.verticalCenter: parent.verticalCenter
                text: list.count
                font.pixelSize: 12
                color: Qt.rgba(1, 1, 1, 0.4)
            }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 16
            y: 15
            height: 20
            spacing: 10
            Rectangle {
                objectName: "runningCapsule"
                visible: list.count > 0
                anchors.verticalCenter: parent.verticalCenter
                width: runningText.implicitWidth + 16
                height: runningText.implicitHeight + 5
                radius: height / 2
                color: Qt.rgba(Theme.lime.r, Theme.lime.g, Theme.lime.b, 0.1)
                border.width: 1
                border.color: Qt.rgba(Theme.lime.r, Theme.lime.g, Theme.lime.b, 0.16)
                antialiasing: true
                Text {
                    id: runningText
                    objectName: "runningText"
                    anchors.centerIn: parent
                    text: qsTr("%1 running").arg(store.runningCount)
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: Theme.lime
                }
            }
            // The collapse mark, turned to point up; its 2-point gap stays on the leading side.
            Item {
                anchors.verticalCenter: parent.verticalCenter
                width: collapseMark.implicitWidth + 2
                height: collapseMark.implicitHeight
                Text {
                    id: collapseMark
                    x: 2
                    text: "\u2304"
                    font.pixelSize: 16
                    color: Qt.rgba(1, 1, 1, 0.35)
                    rotation: 180
                }
            }
        }
    }

    // The divider, inset 12 on each side.
    Rectangle {
        objectName: "listDivider"
        y: header.height
        x: 12
        width: parent.width - 24
        height: 1
        color: Theme.divider
    }

    Item {
        id: content
        y: header.height + 1
        width: parent.width
        height: Math.max(0, footer.y - y)

        EmptyState {
            objectName: "emptyState"
            visible: list.count === 0
            width: parent.width
            height: parent.height
        }

        Flickable {
            id: scroller
            objectName: "rowsScroller"
            visible: list.count > 0
            width: parent.width
            height: Math.min(parent.height, 376)
            contentWidth: width
            contentHeight: rows.height + 12
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentHeight > height
            // A slim, faint indicator inset from the island's edge, in the island's own style.
            ScrollBar.vertical: ScrollBar {
                objectName: "rowsScrollBar"
                policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                width: 9
                padding: 3
                rightPadding: 4
                leftPadding: 2
                background: Item {}
                contentItem: Rectangle {
                    implicitWidth: 3
                    radius: 1.5
                    color: Qt.rgba(1, 1, 1, parent && parent.pressed ? 0.32 : 0.18)
                }
            }

            Column {
                id: rows
                x: 6
                y: 6
                width: scroller.width - 12
                spacing: 0
                Repeater {
                    model: sessionModel
                    SessionRow {
                        width: rows.width
                        // Rows scrolled out of sight keep their animations still.
                        live: list.live && y + rows.y + height > scroller.contentY
                              && y + rows.y < scroller.contentY + scroller.height
                        onClicked: store.select(sessionId)
                    }
                }
            }
        }
    }

    // Footer: version label and the settings gear, with a hairline along its top.
    Item {
        id: footer
        objectName: "listFooter"
        width: parent.width
        height: 46
        y: parent.height - height
        Rectangle { width: parent.width; height: 1; color: Theme.divider }
        Text {
            x: 14
            anchors.verticalCenter: gear.verticalCenter
            objectName: "versionLabel"
            text: "v" + Theme.version
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.family: "monospace"
            font.letterSpacing: 0.2
            color: Qt.rgba(1, 1, 1, 0.3)
        }
        GearButton {
            id: gear
            objectName: "gearButton"
            anchors.right: parent.right
            anchors.rightMargin: 14
            y: 9
            onClicked: store.openSettings()
        }
    }
}
