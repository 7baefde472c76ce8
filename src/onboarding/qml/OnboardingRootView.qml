import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes
import Wenlow.Shell 1.0

// The wizard's fixed frame: progress segments, the step's title and subtitle, the step's own view
// in a scroll area, and the bottom bar with Back and Continue (or the two finish buttons).
Item {
    id: root
    width: 880
    height: 560
    readonly property var t: wizard.texts
    readonly property int step: wizard.step
    readonly property int lastStep: wizard.stepCount - 1
    // Every step opens with its way on focused (Continue, or Finish on the last), so Return alone
    // walks the wizard; what the user focuses on a step stays theirs until the next.
    function focusFirst() { (root.step === root.lastStep ? finishButton : continueButton).forceActiveFocus() }
    onStepChanged: Qt.callLater(focusFirst)
    Component.onCompleted: focusFirst()
    readonly property var stepFiles: ["LanguageStep", "WelcomeStep", "ShapeStep", "SpeechStep", "MicStep",
        "AutomationStep", "AgentsStep", "ApprovalsStep", "StatusLineStep", "IntegrationsStep", "DoneStep"]

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: root.width * 0.5; centerY: -0.1 * root.height
                focalX: centerX; focalY: centerY
                centerRadius: 700; focalRadius: 0
                GradientStop { position: 0.0; color: "#0a0b0c" }
                GradientStop { position: 0.5; color: "#050506" }
                GradientStop { position: 1.0; color: "black" }
            }
            startX: 0; startY: 0
            PathLine { x: root.width; y: 0 }
            PathLine { x: root.width; y: root.height }
            PathLine { x: 0; y: root.height }
            PathLine { x: 0; y: 0 }
        }
    }

    Column {
        anchors.fill: parent
        spacing: 0

        // Progress: one capsule per step, lit up to the current one.
        Item {
            width: root.width
            height: 20 + 3
            Row {
                id: progress
                objectName: "progress"
                x: 48
                y: 20
                width: root.width - 96
                spacing: 5
                Repeater {
                    model: wizard.stepCount
                    Rectangle {
                        objectName: "segment" + index
                        readonly property bool lit: index <= root.step
                        width: (progress.width - 5 * (wizard.stepCount - 1)) / wizard.stepCount
                        height: 3
                        radius: 1.5
                        color: lit ? Theme.lime : Qt.rgba(1, 1, 1, 0.12)
                    }
                }
            }
        }

        Column {
            id: header
            x: 48
            topPadding: 24
            width: root.width - 96
            spacing: 8
            Text {
                objectName: "title"
                text: root.t.titles[root.step] || ""
                textFormat: Text.PlainText
                font.pixelSize: 28
                font.bold: true
                color: "white"
            }
            Text {
                objectName: "subtitle"
                width: Math.min(560, header.width)
                text: root.t.subtitles[root.step] || ""
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: Qt.rgba(1, 1, 1, 0.55)
                wrapMode: Text.WordWrap
            }
        }

        Flickable {
            id: scroller
            objectName: "scroller"
            width: root.width
            height: root.height - 23 - header.height - bottomBar.height
            clip: true
            contentWidth: width
            contentHeight: stepLoader.height + 28
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
            Loader {
                id: stepLoader
                objectName: "stepLoader"
                x: 48
                y: 14
                width: root.width - 96
                source: "qrc:/wenlow/onboarding/" + root.stepFiles[root.step] + ".qml"
            }
            // A new step starts at its top.
            Connections {
                target: wizard
                function onStepChanged() { scroller.revealing = null; scroller.contentY = 0 }
            }
            Connections {
                target: stepLoader.item
                ignoreUnknownSignals: true
                function onRevealRequested(item) { scroller.reveal(item) }
                function onWayOnRequested() { root.focusFirst() }
            }
            // What Tab reaches in the step is scrolled into view.
            Connections {
                target: root.Window.window
                function onActiveFocusItemChanged() { scroller.reveal(root.Window.window.activeFocusItem) }
            }
            // The item last asked for stays in view while the step's layout settles (a message that
            // just appeared grows the content only once the columns are laid out again).
            property Item revealing: null
            function reveal(item) {
                let p = item
                while (p && p !== stepLoader) p = p.parent
                if (!p) return
                revealing = item
                show(item)
            }
            function show(item) {
                const top = item.mapToItem(scroller.contentItem, 0, 0).y - 8
                const bottom = top + item.height + 16
                if (top < contentY) contentY = Math.max(0, top)
                else if (bottom > contentY + height) contentY = Math.min(Math.max(0, contentHeight - height), bottom - height)
            }
            onContentHeightChanged: if (revealing && revealing.visible) show(revealing)
            onMovementStarted: revealing = null
        }

        Item {
            id: bottomBar
            width: root.width
            height: 18 + Math.max(continueButton.height, 40) + 18
            OnboardingButton {
                id: backButton
                objectName: "backButton"
                visible: root.step > 0 && root.step < root.lastStep
                kind: "secondary"
                text: root.t.back
                x: 48
                anchors.verticalCenter: parent.verticalCenter
                onClicked: wizard.back()
            }
            OnboardingButton {
                id: continueButton
                objectName: "continueButton"
                visible: root.step < root.lastStep
                kind: "primary"
                text: root.t.continueLabel
                anchors.right: parent.right
                anchors.rightMargin: 48
                anchors.verticalCenter: parent.verticalCenter
                onClicked: wizard.next()
            }
            Row {
                objectName: "doneButtons"
                visible: root.step === root.lastStep
                anchors.right: parent.right
                anchors.rightMargin: 48
                anchors.verticalCenter: parent.verticalCenter
                spacing: 18
                OnboardingButton {
                    objectName: "openPreferencesButton"
                    kind: "plain"
                    text: root.t.openPreferences
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: controller.finish(true)
                }
                OnboardingButton {
                    id: finishButton
                    objectName: "finishButton"
                    kind: "primary"
                    text: root.t.finish
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: controller.finish(false)
                }
            }
        }
    }
}
