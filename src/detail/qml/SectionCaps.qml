import QtQuick

// A section caption, given already in capitals.
Text {
    textFormat: Text.PlainText
    font.pixelSize: 10
    font.letterSpacing: 0.4
    color: Qt.rgba(1, 1, 1, 0.35)
}
