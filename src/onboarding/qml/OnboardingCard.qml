import QtQuick

// A rounded card around its content: 20 of padding, a faint fill and outline.
Rectangle {
    id: card
    default property alias content: column.data
    property real spacing: 14
    implicitHeight: column.implicitHeight + 40
    height: implicitHeight
    radius: 16
    color: Qt.rgba(1, 1, 1, 0.03)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.08)
    Column {
        id: column
        x: 20
        y: 20
        width: card.width - 40
        spacing: card.spacing
    }
}
