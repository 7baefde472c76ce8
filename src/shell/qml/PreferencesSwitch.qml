import QtQuick
import QtQuick.Controls.Basic

// A switch with a two-line label on its left. `checked` follows `on`; a toggle asks `toggled` and
// then shows whatever the model settled on (an install that failed puts it back).
Item {
    id: row
    property string title
    property string subtitle
    property bool on: false
    property color secondary
    property color textColor
    property color accent: "#2F7CF6"
    signal toggled(bool checked)
    width: parent ? parent.width : 440
    implicitHeight: Math.max(label.implicitHeight, sw.height)
    height: implicitHeight

    Column {
        id: label
        anchors.left: parent.left
        anchors.right: sw.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            text: row.title
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: row.textColor
        }
        Text {
            width: parent.width
            text: row.subtitle
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: row.secondary
            wrapMode: Text.WordWrap
        }
    }
    Switch {
        id: sw
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: row.on
        padding: 0
        scale: 0.75
        transformOrigin: Item.Right
        objectName: "switch"
        onToggled: {
            row.toggled(checked);
            checked = Qt.binding(function() { return row.on; });
        }
        // Space toggles any switch; Return does too.
        Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) { toggle(); toggled() } }
        Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) { toggle(); toggled() } }
        Accessible.name: row.title
        Accessible.description: row.subtitle
        FocusRing { shown: sw.visualFocus; gap: 2; baseRadius: sw.height / 2; ringColor: row.accent }
    }
}
