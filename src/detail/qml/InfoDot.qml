import QtQuick
import QtQuick.Controls.Basic
import "qrc:/wenlow/shell"

// An "i" that opens a short explanation below it; a click elsewhere closes it.
Item {
    id: dot
    property string title
    property string text
    readonly property bool open: popup.visible
    implicitWidth: 12
    implicitHeight: 12
    // Keyboard: Tab reaches it, Return or Space presses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: dot.toggle()
    Keys.onEnterPressed: dot.toggle()
    Keys.onSpacePressed: dot.toggle()
    Accessible.role: Accessible.Button
    Accessible.name: dot.title
    Accessible.onPressAction: dot.toggle()
    FocusRing { baseRadius: width / 2 }

    function toggle() {
        if (popup.visible) popup.close()
        else popup.open()
    }

    Symbol {
        anchors.centerIn: parent
        name: "info.circle"
        size: 10.5
        color: Qt.rgba(1, 1, 1, 0.3)
    }
    MouseArea {
        id: mouse
        objectName: "infoDotButton"
        anchors.fill: parent
        anchors.margins: -3
        hoverEnabled: true
        onClicked: dot.toggle()
        ToolTip.visible: containsMouse && !popup.visible
        ToolTip.delay: 800
        ToolTip.text: dot.title
    }
    Popup {
        id: popup
        objectName: "infoPopup"
        y: dot.height + 6
        x: Math.round((dot.width - width) / 2)
        width: 230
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
            spacing: 5
            Text {
                objectName: "infoTitle"
                width: parent.width
                text: dot.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: Qt.rgba(1, 1, 1, 0.95)
            }
            Text {
                objectName: "infoText"
                width: parent.width
                text: dot.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Qt.rgba(1, 1, 1, 0.68)
            }
        }
    }
}
