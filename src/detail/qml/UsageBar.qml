import QtQuick
import QtQuick.Controls.Basic
import "qrc:/wenlow/shell"
import Wenlow.Shell 1.0

// The Claude plan's five-hour and weekly usage in one line, with a popover saying when each resets.
Row {
    id: bar
    property var cells: []   // [{label, text, tone}]
    property var rows: []    // [{label, reset}]
    readonly property bool open: popup.visible
    spacing: 8
    height: 16

    function openInfo() { popup.open() }

    Image {
        anchors.verticalCenter: parent.verticalCenter
        width: 14
        height: 14
        sourceSize: Qt.size(28, 28)
        fillMode: Image.PreserveAspectFit
        source: "qrc:/wenlow/shell/images/ClaudeCodeIcon.svg"
    }
    Repeater {
        model: bar.cells
        Row {
            objectName: "usageCell_" + modelData.label
            required property var modelData
            required property int index
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Text {
                objectName: "usageSeparator"
                visible: index > 0
                anchors.verticalCenter: parent.verticalCenter
                text: "\u00B7"
                font.pixelSize: 12
                color: Qt.rgba(1, 1, 1, 0.25)
            }
            Row {
                spacing: 4
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    text: modelData.label
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.family: "monospace"
                    color: Qt.rgba(1, 1, 1, 0.5)
                }
                Text {
                    objectName: "usagePercent"
                    text: modelData.text
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.family: "monospace"
                    font.weight: Font.DemiBold
                    color: Theme[modelData.tone]
                }
            }
        }
    }
    Item {
        id: infoButton
        anchors.verticalCenter: parent.verticalCenter
        width: 12
        height: 12
        // Keyboard: Tab reaches it, Return or Space presses it.
        activeFocusOnTab: true
        Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) popup.visible ? popup.close() : popup.open() }
        Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) popup.visible ? popup.close() : popup.open() }
        Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) popup.visible ? popup.close() : popup.open() }
        Accessible.role: Accessible.Button
        Accessible.name: qsTranslate("Wenlow", "Usage details")
        Accessible.onPressAction: popup.visible ? popup.close() : popup.open()
        FocusRing { baseRadius: width / 2 }
        Symbol {
            anchors.centerIn: parent
            name: "info.circle"
            size: 10.5
            color: Qt.rgba(1, 1, 1, 0.3)
        }
        MouseArea {
            objectName: "usageInfoButton"
            anchors.fill: parent
            anchors.margins: -3
            onClicked: popup.visible ? popup.close() : popup.open()
        }
        Popup {
            id: popup
            objectName: "usagePopup"
            y: infoButton.height + 6
            x: Math.round((infoButton.width - width) / 2)
            width: 240
            padding: 12
            margins: 6
            closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
            background: Rectangle {
                color: "#0A0B0C"
                radius: 10
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.08)
            }
            contentItem: Column {
                spacing: 7
                Text {
                    text: qsTranslate("Wenlow", "Claude usage limits")
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Qt.rgba(1, 1, 1, 0.95)
                }
                Repeater {
                    model: bar.rows
                    Item {
                        objectName: "usageRow"
                        required property var modelData
                        width: 216
                        height: Math.max(rowLabel.implicitHeight, rowReset.implicitHeight)
                        Text {
                            id: rowLabel
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.label
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: Qt.rgba(1, 1, 1, 0.75)
                        }
                        Text {
                            id: rowReset
                            objectName: "usageReset"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.reset
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            font.family: "monospace"
                            color: Qt.rgba(1, 1, 1, 0.55)
                        }
                    }
                }
                Text {
                    width: 216
                    text: qsTranslate("Wenlow", "Shared across all your Claude sessions, Claude.ai and Cowork.")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: Qt.rgba(1, 1, 1, 0.55)
                }
            }
        }
    }
}
