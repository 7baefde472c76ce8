import QtQuick
import "qrc:/wenlow/shell"

// Two cards, English and Portuguese; the one of the wizard's language is outlined.
Row {
    id: step
    width: parent ? parent.width : 784
    spacing: 16
    Repeater {
        model: [{ code: "en", title: "English", subtitle: "English (US)" },
                { code: "pt", title: "Português", subtitle: "Português (Brasil)" }]
        Rectangle {
            objectName: "languageCard_" + modelData.code
            readonly property bool selected: wizard.lang === modelData.code
            width: (step.width - step.spacing) / 2
            height: texts.implicitHeight + 36
            radius: 14
            color: Qt.rgba(1, 1, 1, 0.03)
            border.width: 1.5
            border.color: selected ? "white" : Qt.rgba(1, 1, 1, 0.1)
            Column {
                id: texts
                x: 18
                y: 18
                spacing: 4
                Text {
                    text: modelData.title
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: "white"
                }
                Text {
                    text: modelData.subtitle
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Qt.rgba(1, 1, 1, 0.45)
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: wizard.lang = modelData.code
            }
            // A choice among the cards: Tab reaches it, Return or Space picks it.
            activeFocusOnTab: true
            Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) wizard.lang = modelData.code }
            Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) wizard.lang = modelData.code }
            Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) wizard.lang = modelData.code }
            Accessible.role: Accessible.RadioButton
            Accessible.name: modelData.title
            Accessible.checkable: true
            Accessible.checked: selected
            Accessible.onPressAction: wizard.lang = modelData.code
            FocusRing { baseRadius: 14 }
        }
    }
}
