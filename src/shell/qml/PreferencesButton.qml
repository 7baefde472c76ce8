import QtQuick
import QtQuick.Controls.Basic

// A small push button of the preferences: Tab reaches it, Return or Space presses it.
Button {
    id: button
    font.pixelSize: 11
    implicitHeight: 24
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) clicked() }
    Accessible.name: text
    FocusRing { shown: button.visualFocus; gap: 2; baseRadius: 3; ringColor: "#2F7CF6" }
}
