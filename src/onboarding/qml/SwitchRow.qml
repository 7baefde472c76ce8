import QtQuick
import QtQuick.Controls.Basic
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"

// A title over a description with a switch at the trailing end. `toggled` runs only for the
// user's own changes, never for the value shown when the row appears or one the store sets.
Item {
    id: row
    property string title
    property string description
    property bool on: false
    property alias switchItem: sw
    signal toggled(bool checked)
    width: parent ? parent.width : 600
    implicitHeight: Math.max(label.implicitHeight, sw.implicitHeight)
    height: implicitHeight

    Column {
        id: label
        anchors.left: parent.left
        anchors.right: sw.left
        anchors.rightMargin: 14
        spacing: 5
        Text {
            text: row.title
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: "white"
            width: parent.width
            wrapMode: Text.WordWrap
        }
        Text {
            text: row.description
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: Qt.rgba(1, 1, 1, 0.45)
            width: parent.width
            wrapMode: Text.WordWrap
        }
    }
    Switch {
        id: sw
        objectName: "switch"
        anchors.right: parent.right
        anchors.top: parent.top
        checked: row.on
        // After the user's change, follow the store again: it may have put the value back (an
        // install or removal that failed), which changes nothing `row.on` could notify.
        onToggled: {
            row.toggled(checked)
            checked = Qt.binding(function() { return row.on })
        }
        // Space toggles any switch; Return does too, as on the wizard's buttons.
        Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) { sw.toggle(); sw.toggled() } }
        Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) { sw.toggle(); sw.toggled() } }
        Accessible.name: row.title
        Accessible.description: row.description
        indicator: Rectangle {
            implicitWidth: 38
            implicitHeight: 22
            x: sw.leftPadding
            y: parent.height / 2 - height / 2
            radius: 11
            color: sw.checked ? Theme.lime : Qt.rgba(1, 1, 1, 0.15)
            FocusRing { shown: sw.visualFocus; baseRadius: 11 }
            Rectangle {
                x: sw.checked ? parent.width - width - 2 : 2
                y: 2
                width: 18
                height: 18
                radius: 9
                color: sw.checked ? "#0c0d0a" : "white"
            }
        }
    }
}
