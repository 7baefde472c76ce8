import QtQuick
import QtQuick.Layouts
import Wenlow.Shell 1.0

// One tool action of the agent in the thread: what it wants to do and, while it waits, Approve
// and Reject. The first press locks both buttons.
Rectangle {
    id: card
    objectName: "actionCard"
    property string messageId
    property string label
    property string detail
    property string status: "pending"
    property string verdict
    property string symbol
    property string tint: "#FFFFFF"
    property bool decidable: false
    signal decided(string verdict)

    readonly property color tintColor: Theme.hex(tint)
    readonly property bool pending: status === "pending"
    implicitHeight: column.implicitHeight + 22
    radius: 13
    antialiasing: true
    color: Qt.rgba(1, 1, 1, 0.035)
    border.width: 1
    border.color: Qt.rgba(tintColor.r, tintColor.g, tintColor.b, pending ? 0.227 : 0.12)

    Column {
        id: column
        x: 12
        y: 11
        width: card.width - 24
        spacing: 0
        RowLayout {
            width: parent.width
            spacing: 10
            Rectangle {
                objectName: "cardIcon"
                implicitWidth: 26
                implicitHeight: 26
                radius: 8
                antialiasing: true
                color: Qt.rgba(card.tintColor.r, card.tintColor.g, card.tintColor.b, 0.14)
                Symbol {
                    anchors.centerIn: parent
                    name: card.symbol
                    size: 12
                    color: card.tintColor
                }
            }
            Column {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: 2
                Text {
                    objectName: "cardLabel"
                    width: parent.width
                    text: card.label
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Qt.rgba(1, 1, 1, 0.9)
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "cardDetail"
                    width: parent.width
                    text: card.detail
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.family: "monospace"
                    color: Qt.rgba(1, 1, 1, 0.5)
                    maximumLineCount: 1
                    elide: Text.ElideRight
                }
            }
            Text {
                objectName: "cardVerdict"
                visible: !card.pending
                text: card.verdict
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: card.status === "approved" ? Theme.lime : Qt.rgba(1, 1, 1, 0.4)
            }
        }
        Item {
            visible: card.pending
            width: parent.width
            height: visible ? buttons.height + 11 : 0
            Row {
                id: buttons
                y: 11
                width: parent.width
                spacing: 8
                ApproveButton {
                    objectName: "approveButton"
                    width: (buttons.width - 8) / 2
                    title: qsTranslate("Wenlow", "Approve")
                    primary: true
                    enabled: card.decidable
                    onActivated: card.decided("approved")
                }
                ApproveButton {
                    objectName: "rejectButton"
                    width: (buttons.width - 8) / 2
                    title: qsTranslate("Wenlow", "Reject")
                    primary: false
                    enabled: card.decidable
                    onActivated: card.decided("rejected")
                }
            }
        }
    }
}
