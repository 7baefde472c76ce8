import QtQuick

// What the list shows with no session: an icon tile, two lines and the command to start one.
// It keeps 34 points above and below when there is room; in the short empty island it gives up
// padding evenly rather than running into the footer.
Item {
    id: empty
    implicitHeight: column.implicitHeight + 68

    Column {
        id: column
        y: Math.max(0, Math.min(34, (empty.height - implicitHeight) / 2))
        x: 24
        width: parent.width - 48
        spacing: 12

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 46
            height: 46
            radius: 14
            antialiasing: true
            color: Qt.rgba(1, 1, 1, 0.04)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.08)
            Text {
                anchors.centerIn: parent
                text: "\u25CD"
                font.pixelSize: 20
                color: Qt.rgba(1, 1, 1, 0.3)
            }
        }
        Column {
            width: parent.width
            spacing: 4
            Text {
                objectName: "emptyTitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("No active sessions")
                font.pointSize: 13.5 * 0.75 // 96 dpi: points of 1/72 inch to pixels
                font.weight: Font.DemiBold
                color: Qt.rgba(1, 1, 1, 0.8)
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("Open a code assistant in your terminal\nand it will show up here automatically.")
                font.pointSize: 11.5 * 0.75
                lineHeightMode: Text.FixedHeight
                lineHeight: Math.ceil(fontMetrics.lineSpacing) + 3
                wrapMode: Text.WordWrap
                color: Qt.rgba(1, 1, 1, 0.4)
                FontMetrics { id: fontMetrics; font.pointSize: 11.5 * 0.75 }
            }
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: chip.implicitWidth + 20
            height: chip.implicitHeight + 10
            radius: 8
            antialiasing: true
            color: Qt.rgba(1, 1, 1, 0.04)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.07)
            Text {
                id: chip
                anchors.centerIn: parent
                text: "$ claude"
                font.pointSize: 10.5 * 0.75
                font.family: "monospace"
                color: Qt.rgba(1, 1, 1, 0.32)
            }
        }
    }
}
