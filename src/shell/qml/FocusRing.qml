import QtQuick

// The keyboard focus ring: an outline just outside its parent while `shown` (the parent has the
// keyboard). Pointer clicks do not give these items focus, so the ring follows the keyboard only.
Rectangle {
    id: ring
    property bool shown: parent ? parent.activeFocus : false
    property real gap: 3
    property real baseRadius: 0
    property color ringColor: "#8ab4ff"
    anchors.fill: parent
    anchors.margins: -gap
    radius: baseRadius > 0 ? baseRadius + gap : 0
    color: "transparent"
    border.width: 2
    border.color: ringColor
    visible: shown
    objectName: "focusRing"
}
