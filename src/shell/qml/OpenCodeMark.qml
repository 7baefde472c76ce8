import QtQuick

// An upright rectangular frame, 4/24 of the square thick, in the square's 24-unit grid.
Item {
    id: mark
    property color color: "white"
    readonly property real u: Math.min(width, height) / 24
    Rectangle {
        objectName: "openCodeFrame"
        x: 4 * mark.u
        y: 2 * mark.u
        width: 16 * mark.u
        height: 20 * mark.u
        color: "transparent"
        border.width: 4 * mark.u
        border.color: mark.color
    }
}
