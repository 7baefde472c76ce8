import QtQuick
import Wenlow.Shell 1.0

// A small lime badge.
Rectangle {
    property alias text: label.text
    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 6
    width: implicitWidth
    height: implicitHeight
    radius: height / 2
    color: Qt.rgba(Theme.lime.r, Theme.lime.g, Theme.lime.b, 0.10)
    border.width: 1
    border.color: Qt.rgba(Theme.lime.r, Theme.lime.g, Theme.lime.b, 0.16)
    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: Theme.lime
    }
}
