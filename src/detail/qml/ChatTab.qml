import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wenlow.Shell 1.0
import "qrc:/wenlow/shell"
import Wenlow.Detail 1.0

// The session's conversation with its approval cards, and the composer that types or dictates a
// prompt into the session. The composer owns this tab's recorder: leaving the tab cancels it.
Item {
    id: tab
    objectName: "chatTab"
    property string sessionId
    readonly property QtObject appStore: store
    readonly property alias thread: threadModel
    readonly property alias composer: composerModel

    ChatThreadModel {
        id: threadModel
        store: tab.appStore
        sessionId: tab.sessionId
    }
    ComposerModel {
        id: composerModel
        store: tab.appStore
        sessionId: tab.sessionId
    }
    // The tab opens ready for typing: the field takes the keyboard (once laid out).
    Component.onCompleted: Qt.callLater(() => { if (area.enabled && area.visible) area.forceActiveFocus() })

    // ---- Thread ------------------------------------------------------------------------------------
    ListView {
        id: list
        objectName: "chatThread"
        anchors.top: parent.top
        anchors.bottom: bar.top
        width: parent.width
        clip: true
        spacing: 11
        topMargin: 10
        bottomMargin: 16
        leftMargin: 14
        rightMargin: 14
        boundsBehavior: Flickable.StopAtBounds
        model: threadModel
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // Opening lands on the last message; a new message scrolls to it with animation. A card
        // changing status adds no message and does not move the view. While the view rests at the
        // end, rows that settle their height (wrapped text) keep it there.
        property bool atEnd: true
        Component.onCompleted: Qt.callLater(() => { if (count > 0) positionViewAtEnd() })
        onMovementStarted: atEnd = false
        onMovementEnded: atEnd = atYEnd
        onContentHeightChanged: if (atEnd && count > 0 && !scroller.running) positionViewAtEnd()
        onHeightChanged: if (atEnd && count > 0 && !scroller.running) positionViewAtEnd()
        property int shownCount: count
        onCountChanged: {
            if (count > shownCount && count > 0) Qt.callLater(scrollToEnd)
            shownCount = count
        }
        function scrollToEnd() {
            atEnd = true
            const from = contentY
            positionViewAtEnd()
            const to = contentY
            if (to === from) return
            contentY = from
            scroller.to = to
            scroller.restart()
        }
        NumberAnimation {
            id: scroller
            target: list
            property: "contentY"
            duration: 350
            easing.type: Easing.InOutQuad
            onFinished: list.positionViewAtEnd()
        }

        delegate: Item {
            id: row
            required property int index
            required property string messageId
            required property string kind
            required property string text
            required property string actionLabel
            required property string detail
            required property string status
            required property string verdict
            required property string symbol
            required property string tint
            required property bool decidable
            readonly property bool isUser: kind === "user"
            width: list.width - list.leftMargin - list.rightMargin
            height: kind === "action" ? card.implicitHeight : bubbleText.height + 18

            ActionCard {
                id: card
                visible: row.kind === "action"
                width: row.width
                messageId: row.messageId
                label: row.actionLabel
                detail: row.detail
                status: row.status
                verdict: row.verdict
                symbol: row.symbol
                tint: row.tint
                decidable: row.decidable
                onDecided: (verdict) => threadModel.decide(row.messageId, verdict)
            }
            Item {
                id: bubble
                objectName: row.isUser ? "userBubble" : "assistantBubble"
                visible: row.kind !== "action"
                // Never closer than 40 to the far side.
                width: Math.min(bubbleText.implicitWidth, row.width - 40 - 24) + 24
                height: bubbleText.height + 18
                x: row.isUser ? row.width - width : 0
                RoundedShape {
                    anchors.fill: parent
                    bottomRight: row.isUser ? 5 : 14
                    bottomLeft: row.isUser ? 14 : 5
                    fillColor: row.isUser ? Theme.lime : Qt.rgba(1, 1, 1, 0.06)
                    strokeColor: row.isUser ? "transparent" : Qt.rgba(1, 1, 1, 0.07)
                }
                Text {
                    id: bubbleText
                    objectName: "bubbleText"
                    x: 12
                    y: 9
                    width: Math.min(implicitWidth, row.width - 40 - 24)
                    text: row.kind !== "action" ? row.text : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    lineHeightMode: Text.FixedHeight
                    lineHeight: font.pixelSize + 6
                    font.pixelSize: 13
                    color: row.isUser ? Theme.hex("#0c0d0a") : Qt.rgba(1, 1, 1, 0.9)
                }
            }
        }

        Text {
            objectName: "chatEmpty"
            visible: list.count === 0
            y: 44
            x: -list.leftMargin + 14
            width: list.width - 28
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTranslate("Wenlow", "No messages yet.\nSend a prompt below.")
            textFormat: Text.PlainText
            lineHeightMode: Text.FixedHeight
            lineHeight: font.pixelSize + 6
            font.pixelSize: 13
            color: Qt.rgba(1, 1, 1, 0.3)
        }
    }

    // ---- Composer ----------------------------------------------------------------------------------
    Item {
        id: bar
        objectName: "composerBar"
        anchors.bottom: parent.bottom
        width: parent.width
        height: content.height + 20
        // Drawn inside the panel's outline and rounded like the panel's bottom corners, which it
        // sits on.
        readonly property real inset: store.mode === "pill" ? 1 : 0
        readonly property real cornerRadius: (store.mode === "pill" ? 22 : 26) - inset
        readonly property color fill: Qt.rgba(8 / 255, 9 / 255, 11 / 255, 0.92)
        Rectangle {
            x: bar.inset
            width: parent.width - 2 * bar.inset
            height: Math.max(0, parent.height - bar.inset - bar.cornerRadius)
            color: bar.fill
        }
        Item {
            x: bar.inset
            y: Math.max(0, parent.height - bar.inset - bar.cornerRadius)
            width: parent.width - 2 * bar.inset
            height: bar.cornerRadius
            clip: true
            Rectangle {
                y: -bar.cornerRadius
                width: parent.width
                height: 2 * bar.cornerRadius
                radius: bar.cornerRadius
                color: bar.fill
                antialiasing: true
            }
        }
        Rectangle { x: bar.inset; width: parent.width - 2 * bar.inset; height: 1; color: Qt.rgba(1, 1, 1, 0.07) }

        Item {
            id: content
            x: 14
            y: 10
            width: parent.width - 28
            height: composerModel.row === "input" ? reasonRow.y + reasonRow.height
                    : composerModel.row === "recording" ? recordingRow.implicitHeight
                    : composerModel.row === "status" ? statusRow.height : noticeRow.height

            // A prompt that did not reach the session: why, above the field that holds it again.
            RowLayout {
                id: deliveryRow
                objectName: "deliveryNotice"
                visible: composerModel.row === "input" && composerModel.deliveryNotice !== ""
                width: parent.width
                height: visible ? Math.max(28, deliveryText.implicitHeight) : 0
                spacing: 8
                Text {
                    id: deliveryText
                    objectName: "deliveryNoticeText"
                    Layout.fillWidth: true
                    text: composerModel.deliveryNotice
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Theme.amber
                }
                Rectangle {
                    objectName: "deliveryNoticeButton"
                    implicitWidth: deliveryLabel.implicitWidth + 20
                    implicitHeight: deliveryLabel.implicitHeight + 12
                    radius: 9
                    antialiasing: true
                    color: Qt.rgba(1, 1, 1, 0.06)
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.1)
                    Text {
                        id: deliveryLabel
                        anchors.centerIn: parent
                        text: qsTranslate("Wenlow", "OK")
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: Qt.rgba(1, 1, 1, 0.7)
                    }
                    MouseArea { anchors.fill: parent; onClicked: composerModel.dismissDeliveryNotice() }
                }
            }

            // Input: microphone, text field, send; the buttons stay centred on a draft of several lines.
            RowLayout {
                id: inputRow
                objectName: "inputRow"
                visible: composerModel.row === "input"
                y: deliveryRow.visible ? deliveryRow.height + 8 : 0
                width: parent.width
                spacing: 8
                MicButton {
                    objectName: "micButton"
                    Layout.alignment: Qt.AlignVCenter
                    enabled: composerModel.canSend
                    opacity: composerModel.canSend ? 1 : 0.4
                    onActivated: composerModel.startRecording()
                }
                Rectangle {
                    id: field
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    // One line up to four, then it scrolls.
                    readonly property real lineHeight: Math.ceil(fontMetrics.lineSpacing)
                    Layout.preferredHeight: Math.max(34, Math.min(area.implicitHeight, lineHeight * 4 + 18))
                    radius: 11
                    antialiasing: true
                    color: Qt.rgba(1, 1, 1, 0.06)
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.1)
                    FontMetrics { id: fontMetrics; font: area.font }
                    Flickable {
                        id: flick
                        anchors.fill: parent
                        clip: true
                        contentWidth: width
                        contentHeight: area.implicitHeight
                        boundsBehavior: Flickable.StopAtBounds
                        TextArea.flickable: TextArea {
                            id: area
                            objectName: "composerField"
                            leftPadding: 12
                            rightPadding: 12
                            topPadding: 9
                            bottomPadding: 9
                            wrapMode: TextArea.Wrap
                            textFormat: TextEdit.PlainText
                            font.pixelSize: 13
                            color: "white"
                            selectionColor: Qt.rgba(Theme.lime.r, Theme.lime.g, Theme.lime.b, 0.35)
                            selectedTextColor: "white"
                            placeholderText: composerModel.placeholder
                            placeholderTextColor: Qt.rgba(1, 1, 1, 0.35)
                            enabled: composerModel.canSend
                            background: null
                            text: tab.appStore.chatInput
                            onTextChanged: if (text !== tab.appStore.chatInput) tab.appStore.chatInput = text
                            // Tab and Shift+Tab move on to the buttons instead of typing a tab.
                            Keys.onTabPressed: (event) => { area.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason) }
                            Keys.onBacktabPressed: (event) => { area.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason) }
                            Accessible.name: composerModel.placeholder
                            // Return sends (once, however long it is held); Shift+Return starts a new line.
                            Keys.onPressed: (event) => {
                                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                        && !(event.modifiers & Qt.ShiftModifier)) {
                                    event.accepted = true
                                    if (!event.isAutoRepeat) composerModel.send()
                                }
                            }
                        }
                    }
                    Connections {
                        target: tab.appStore
                        function onChatInputChanged() {
                            if (area.text !== tab.appStore.chatInput) area.text = tab.appStore.chatInput
                        }
                    }
                }
                Rectangle {
                    objectName: "sendButton"
                    Layout.alignment: Qt.AlignVCenter
                    implicitWidth: 34
                    implicitHeight: 34
                    radius: 11
                    antialiasing: true
                    color: composerModel.canSend && !composerModel.sending ? Theme.lime : Qt.rgba(1, 1, 1, 0.15)
                    // While a prompt is on its way: a spinner in place of the arrow.
                    BusyIndicator {
                        objectName: "sendingIndicator"
                        anchors.centerIn: parent
                        width: 20
                        height: 20
                        visible: composerModel.sending
                        running: visible
                    }
                    Text {
                        anchors.centerIn: parent
                        visible: !composerModel.sending
                        text: qsTranslate("Wenlow", "\u2191")
                        font.pixelSize: 15
                        font.weight: Font.Bold
                        color: Theme.hex("#0c0d0a")
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: composerModel.canSend && !composerModel.sending
                        onClicked: composerModel.send()
                    }
                    activeFocusOnTab: true
                    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat && composerModel.canSend) composerModel.send() }
                    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat && composerModel.canSend) composerModel.send() }
                    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat && composerModel.canSend) composerModel.send() }
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTranslate("Wenlow", "Send")
                    Accessible.onPressAction: if (composerModel.canSend) composerModel.send()
                    FocusRing { baseRadius: 11 }
                }
            }

            // Why the field is off: the session cannot take a prompt now, or it ended under the page
            // (then what the field holds can be copied out).
            RowLayout {
                id: reasonRow
                objectName: "unavailableReason"
                visible: composerModel.row === "input" && composerModel.unavailableReason !== ""
                y: inputRow.y + inputRow.implicitHeight + (visible ? 8 : 0)
                width: parent.width
                height: visible ? Math.max(copyButton.visible || pickButton.visible ? 28 : 0, reasonText.implicitHeight) : 0
                spacing: 8
                Text {
                    id: reasonText
                    objectName: "unavailableReasonText"
                    Layout.fillWidth: true
                    text: composerModel.unavailableReason
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Qt.rgba(1, 1, 1, 0.5)
                }
                Rectangle {
                    id: copyButton
                    objectName: "copyDraftButton"
                    visible: composerModel.ended && tab.appStore.chatInput.trim() !== ""
                    implicitWidth: copyLabel.implicitWidth + 20
                    implicitHeight: copyLabel.implicitHeight + 12
                    radius: 9
                    antialiasing: true
                    color: Qt.rgba(1, 1, 1, 0.06)
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.1)
                    Text {
                        id: copyLabel
                        anchors.centerIn: parent
                        text: qsTranslate("Wenlow", "Copy")
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: Qt.rgba(1, 1, 1, 0.7)
                    }
                    MouseArea { anchors.fill: parent; onClicked: composerModel.copyDraft() }
                    activeFocusOnTab: true
                    Keys.onReturnPressed: composerModel.copyDraft()
                    Keys.onEnterPressed: composerModel.copyDraft()
                    Keys.onSpacePressed: composerModel.copyDraft()
                    Accessible.role: Accessible.Button
                    Accessible.name: copyLabel.text
                    Accessible.onPressAction: composerModel.copyDraft()
                    FocusRing { baseRadius: 9 }
                }
                // Another process holds this conversation too: the user says this terminal is the one.
                Rectangle {
                    id: pickButton
                    objectName: "pickTerminalButton"
                    visible: composerModel.canPickTerminal
                    implicitWidth: pickLabel.implicitWidth + 20
                    implicitHeight: pickLabel.implicitHeight + 12
                    radius: 9
                    antialiasing: true
                    color: Qt.rgba(1, 1, 1, 0.06)
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.1)
                    Text {
                        id: pickLabel
                        anchors.centerIn: parent
                        text: qsTranslate("Wenlow", "Send here")
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: Qt.rgba(1, 1, 1, 0.7)
                    }
                    MouseArea { anchors.fill: parent; onClicked: composerModel.pickTerminal() }
                    activeFocusOnTab: true
                    Keys.onReturnPressed: composerModel.pickTerminal()
                    Keys.onEnterPressed: composerModel.pickTerminal()
                    Keys.onSpacePressed: composerModel.pickTerminal()
                    Accessible.role: Accessible.Button
                    Accessible.name: pickLabel.text
                    Accessible.onPressAction: composerModel.pickTerminal()
                    FocusRing { baseRadius: 9 }
                }
            }

            RecordingBar {
                id: recordingRow
                objectName: "recordingBar"
                visible: composerModel.row === "recording"
                width: parent.width
                timerText: composerModel.timerText
                onCancel: composerModel.cancelRecording()
                onStop: composerModel.stopRecording()
                onSend: composerModel.sendRecording()
            }

            // Preparing the voice model or transcribing: a spinner where the microphone was.
            RowLayout {
                id: statusRow
                objectName: "statusRow"
                visible: composerModel.row === "status"
                width: parent.width
                height: 36
                spacing: 8
                Item {
                    implicitWidth: 34
                    implicitHeight: 34
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 20
                        height: 20
                        running: statusRow.visible
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: statusText.implicitHeight + 18
                    radius: 11
                    antialiasing: true
                    color: Qt.rgba(1, 1, 1, 0.06)
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.1)
                    Text {
                        id: statusText
                        objectName: "statusText"
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 24
                        text: composerModel.statusText
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: Qt.rgba(1, 1, 1, 0.45)
                        elide: Text.ElideRight
                    }
                }
            }

            // Denied or failed: the message and one button.
            RowLayout {
                id: noticeRow
                objectName: "noticeRow"
                visible: composerModel.row === "notice"
                width: parent.width
                height: Math.max(34, noticeText.implicitHeight)
                spacing: 8
                Text {
                    id: noticeText
                    objectName: "noticeText"
                    Layout.fillWidth: true
                    text: composerModel.noticeText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Qt.rgba(1, 1, 1, 0.55)
                }
                Rectangle {
                    objectName: "noticeButton"
                    implicitWidth: noticeLabel.implicitWidth + 20
                    implicitHeight: noticeLabel.implicitHeight + 12
                    radius: 9
                    antialiasing: true
                    color: Qt.rgba(1, 1, 1, 0.06)
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.1)
                    Text {
                        id: noticeLabel
                        anchors.centerIn: parent
                        text: composerModel.noticeButton
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: Qt.rgba(1, 1, 1, 0.7)
                    }
                    MouseArea { anchors.fill: parent; onClicked: composerModel.noticeAction() }
                }
            }
        }
    }
}
