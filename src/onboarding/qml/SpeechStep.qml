import QtQuick
import QtQuick.Controls.Basic
import Wenlow.Onboarding 1.0
import "qrc:/wenlow/shell"

// The dictation language: the system's, or one the dictation engine supports. A change made here
// prepares that language's model in the background.
Column {
    id: step
    width: parent ? parent.width : 784
    spacing: 18
    readonly property var t: wizard.texts
    readonly property var rows: WizardLogic.localeRows(wizard.dictationLocales, wizard.dictationLocale, wizard.lang)
    Component.onCompleted: wizard.loadDictationLocales()

    Text {
        width: parent.width
        text: step.t.speechBody
        textFormat: Text.PlainText
        font.pixelSize: 14
        color: Qt.rgba(1, 1, 1, 0.7)
        wrapMode: Text.WordWrap
    }
    OnboardingCard {
        width: parent.width
        Text {
            text: step.t.dictationLanguageLabel
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: "white"
        }
        ComboBox {
            id: picker
            objectName: "localePicker"
            width: Math.min(360, parent.width)
            model: step.rows
            textRole: "label"
            currentIndex: {
                for (let i = 0; i < step.rows.length; ++i)
                    if (step.rows[i].value === wizard.dictationLocale) return i
                return 0
            }
            contentItem: Text {
                leftPadding: 12
                rightPadding: 30
                verticalAlignment: Text.AlignVCenter
                text: picker.displayText
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: "white"
                elide: Text.ElideRight
            }
            background: Rectangle {
                implicitHeight: 30
                radius: 7
                color: Qt.rgba(1, 1, 1, 0.07)
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.14)
                FocusRing { shown: picker.visualFocus; baseRadius: 7 }
            }
            Accessible.name: step.t.dictationLanguageLabel
            // The list drawn like the wizard around it: dark, with white rows.
            delegate: ItemDelegate {
                required property var modelData
                required property int index
                objectName: "localeRow" + index
                width: picker.width
                highlighted: picker.highlightedIndex === index
                contentItem: Text {
                    text: modelData.label
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: "white"
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    color: parent.highlighted ? Qt.rgba(1, 1, 1, 0.12) : "transparent"
                    radius: 5
                }
            }
            popup: Popup {
                objectName: "localePopup"
                y: picker.height + 4
                width: picker.width
                implicitHeight: Math.min(contentItem.implicitHeight + 8, 300)
                padding: 4
                contentItem: ListView {
                    clip: true
                    implicitHeight: contentHeight
                    model: picker.popup.visible ? picker.delegateModel : null
                    currentIndex: picker.highlightedIndex
                    ScrollIndicator.vertical: ScrollIndicator {}
                }
                background: Rectangle {
                    objectName: "localePopupBackground"
                    color: "#17181b"
                    radius: 8
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.14)
                }
            }
            onActivated: function(index) {
                const value = step.rows[index].value
                if (value === wizard.dictationLocale) return
                wizard.dictationLocale = value
                wizard.prepareDictation(value)
            }
        }
        Text {
            width: parent.width
            text: step.t.dictationLanguageHelper
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Qt.rgba(1, 1, 1, 0.45)
            wrapMode: Text.WordWrap
        }
        // Which language will really be used (another one when the chosen language has no model).
        Text {
            objectName: "dictationNote"
            width: parent.width
            text: WizardLogic.dictationNote(wizard.dictationLocales, wizard.dictationLocale, wizard.lang)
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Qt.rgba(1, 1, 1, 0.6)
            wrapMode: Text.WordWrap
        }
    }
}
