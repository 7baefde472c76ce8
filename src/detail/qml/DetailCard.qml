import QtQuick
import Wenlow.Shell 1.0

// The frame of the metric cards and subagent rows: a faint fill and a hairline outline.
Rectangle {
    radius: 12
    antialiasing: true
    color: Theme.cardFill
    border.width: 1
    border.color: Theme.cardStroke
}
