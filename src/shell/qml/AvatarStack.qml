import QtQuick
import Wenlow.Shell 1.0

// Overlapping rounded tiles, later ones over earlier ones, separated by a dark stroke.
Row {
    id: stack
    property var colors: []
    spacing: -6
    Repeater {
        model: stack.colors.length
        Rectangle {
            required property int index
            width: 19
            height: 19
            radius: 6
            antialiasing: true
            color: stack.colors[index]
            // The stroke is centred on the edge, so half of it lies outside the tile.
            Rectangle {
                anchors.fill: parent
                anchors.margins: -0.75
                radius: 6.75
                color: "transparent"
                border.width: 1.5
                border.color: Theme.hex("#16181c")
                antialiasing: true
            }
        }
    }
}
