import QtQuick
import QtQuick.Controls.Basic

// General: the overlay's shape and the dictation language.
ScrollView {
    id: page
    property color textColor
    property color secondary
    clip: true
    ScrollBar.vertical.policy: ScrollBar.AsNeeded
    contentWidth: availableWidth

    // The list is asked again each time this page is shown.
    Component.onCompleted: prefs.loadDictationLocales()

    Column {
        x: 20
        y: 20
        width: page.availableWidth - 40
        spacing: 20

        Column {
            spacing: 8
            Text { text: qsTr("Surface"); textFormat: Text.PlainText; font.pixelSize: 13; font.weight: Font.DemiBold; color: page.textColor }
            Row {
                id: segments
                spacing: 0
                Repeater {
                    model: [ { value: "pill", title: qsTr("Pill") }, { value: "notch", title: qsTr("Notch") } ]
                    delegate: Button {
                        required property var modelData
                        required property int index
                        text: modelData.title
                        checkable: true
                        checked: prefs.surfaceMode === modelData.value
                        font.pixelSize: 12
                        implicitWidth: 90
                        implicitHeight: 24
                        objectName: "surface_" + modelData.value
                        Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) clicked() }
                        Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) clicked() }
                        Accessible.role: Accessible.RadioButton
                        Accessible.name: modelData.title
                        FocusRing { shown: parent.visualFocus; gap: 2; baseRadius: 3; ringColor: "#2F7CF6" }
                        onClicked: {
                            prefs.surfaceMode = modelData.value;
                            checked = Qt.binding(function() { return prefs.surfaceMode === modelData.value; });
                        }
                    }
                }
            }
            Text { text: prefs.surfaceCaption; textFormat: Text.PlainText; font.pixelSize: 11; color: page.secondary }
        }

        Rectangle { width: parent.width; height: 1; color: Qt.rgba(page.textColor.r, page.textColor.g, page.textColor.b, 0.12) }

        Column {
            spacing: 8
            width: parent.width
            Text { text: qsTr("Voice"); textFormat: Text.PlainText; font.pixelSize: 13; font.weight: Font.DemiBold; color: page.textColor }
            Row {
                width: parent.width
                spacing: 8
                Text {
                    id: pickerLabel
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Dictation language")
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: page.textColor
                }
                ComboBox {
                    id: picker
                    objectName: "localePicker"
                    Accessible.name: qsTr("Dictation language")
                    FocusRing { shown: picker.visualFocus; gap: 2; baseRadius: 3; ringColor: "#2F7CF6" }
                    // The rest of the row, and tall enough for the font's ascent and descent.
                    width: parent.width - pickerLabel.width - parent.spacing
                    implicitHeight: Math.max(24, pickerMetrics.height + 10)
                    font.pixelSize: 12
                    FontMetrics { id: pickerMetrics; font: picker.font }
                    contentItem: Text {
                        objectName: "dictationPickerText"
                        leftPadding: 4
                        rightPadding: 4
                        text: picker.displayText
                        textFormat: Text.PlainText
                        font: picker.font
                        color: picker.palette.buttonText
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    model: prefs.localeRows
                    textRole: "label"
                    valueRole: "value"
                    currentIndex: prefs.localeIndex
                    onActivated: function(index) {
                        prefs.selectLocaleRow(index);
                        currentIndex = Qt.binding(function() { return prefs.localeIndex; });
                    }
                }
            }
            Text {
                width: parent.width
                text: qsTr("Language used to transcribe your voice in the chat. The languages are the speech packages installed on this computer.")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: page.secondary
            }
            Text {
                objectName: "microphoneProblem"
                visible: text !== ""
                width: parent.width
                text: prefs.microphoneProblem
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: "red"
            }
            Text {
                objectName: "dictationNote"
                width: parent.width
                text: prefs.dictationNote
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: page.secondary
            }
        }
    }
}
