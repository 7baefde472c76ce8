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
    // A small screen (960 x 540 at twice the scale leaves the window a few hundred points) gets
    // narrower margins and smaller headings, and when the step would still be left almost no room
    // the heading scrolls with the step: what the user must see and press stays reachable.
    readonly property int margin: root.width < 640 ? 20 : 48
    readonly property bool compact: root.height < 420
    readonly property bool headerScrolls: root.height - progressBar.height - bottomBar.height - header.height < 160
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
        id: header
        objectName: "header"
        parent: root.headerScrolls ? scroller.contentItem : headerSlot
        x: root.margin
        y: 0
        topPadding: root.compact ? 6 : 24
        width: root.width - 2 * root.margin
        spacing: root.compact ? 4 : 8
        Text {
            objectName: "title"
            width: parent.width
            text: root.t.titles[root.step] || ""
            textFormat: Text.PlainText
            font.pixelSize: root.compact ? 20 : 28
            font.bold: true
            color: "white"
            wrapMode: Text.WordWrap
        }
        Text {
            objectName: "subtitle"
            width: Math.min(560, header.width)
            text: root.t.subtitles[root.step] || ""
            textFormat: Text.PlainText
            font.pixelSize: root.compact ? 12.5 : 14
            color: Qt.rgba(1, 1, 1, 0.55)
            wrapMode: Text.WordWrap
        }
    }

    Column {
        anchors.fill: parent
        spacing: 0

        // Progress: one capsule per step, lit up to the current one.
        Item {
            id: progressBar
            width: root.width
            height: (root.compact ? 10 : 20) + 3
            Row {
                id: progress
                objectName: "progress"
                x: root.margin
                y: root.compact ? 10 : 20
                width: root.width - 2 * root.margin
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

        // Where the heading stands while it does not scroll with the step.
        Item {
            id: headerSlot
            width: root.width
            height: root.headerScrolls ? 0 : header.height
        }

        Flickable {
            id: scroller
            objectName: "scroller"
            width: root.width
            height: root.height - progressBar.height - headerSlot.height - bottomBar.height
            clip: true
            contentWidth: width
            contentHeight: stepLoader.y + stepLoader.height + 14
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
            Loader {
                id: stepLoader
                objectName: "stepLoader"
                x: root.margin
                y: root.headerScrolls ? header.height + 8 : 14
                width: root.width - 2 * root.margin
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
            // A column places an item that just appeared only when it lays itself out again, which on
            // a busy machine comes after the request to show it (made with the item still at its old
            // place), and need not change the content's height.
            Connections {
                target: scroller.revealing
                function onYChanged() { if (scroller.revealing.visible) scroller.show(scroller.revealing) }
            }
            onMovementStarted: revealing = null
        }

        Item {
            id: bottomBar
            width: root.width
            height: 2 * (root.compact ? 8 : 18) + Math.max(continueButton.height, 40)
            OnboardingButton {
                id: backButton
                objectName: "backButton"
                visible: root.step > 0 && root.step < root.lastStep
                kind: "secondary"
                text: root.t.back
                x: root.margin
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
                anchors.rightMargin: root.margin
                anchors.verticalCenter: parent.verticalCenter
                onClicked: wizard.next()
            }
            Row {
                objectName: "doneButtons"
                visible: root.step === root.lastStep
                anchors.right: parent.right
                anchors.rightMargin: root.margin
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
