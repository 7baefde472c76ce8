import QtQuick
import "qrc:/wenlow/shell"
import QtQuick.Shapes
import Wenlow.Shell 1.0

// Pill or notch: clicking a card makes it the overlay's shape (stored at once).
Row {
    id: step
    width: parent ? parent.width : 784
    spacing: 18
    readonly property var t: wizard.texts
    Repeater {
        model: [{ mode: "pill", name: step.t.pillName, desc: step.t.pillDesc, colors: ["#8f8dff", "#e39bd8"], diagonal: true },
                { mode: "notch", name: step.t.notchName, desc: step.t.notchDesc, colors: ["#e9c9ea", "#8f8dff", "#e39bd8"], diagonal: false }]
        Rectangle {
            objectName: "shapeCard_" + modelData.mode
            readonly property bool selected: appStore.mode === modelData.mode
            width: (step.width - step.spacing) / 2
            height: column.implicitHeight + 32
            radius: 16
            color: Qt.rgba(1, 1, 1, 0.03)
            border.width: 1.5
            border.color: selected ? "white" : Qt.rgba(1, 1, 1, 0.1)
            Column {
                id: column
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 14
                Item {
                    id: preview
                    width: parent.width
                    height: 130
                    // Pill: top-leading to bottom-trailing; notch: top to bottom.
                    Shape {
                        anchors.fill: parent
                        ShapePath {
                            strokeWidth: -1
                            fillGradient: LinearGradient {
                                x1: 0; y1: 0
                                x2: modelData.diagonal ? preview.width : 0; y2: preview.height
                                GradientStop { position: 0.0; color: modelData.colors[0] }
                                GradientStop { position: modelData.colors.length > 2 ? 0.5 : 1.0; color: modelData.colors[1] }
                                GradientStop { position: 1.0; color: modelData.colors[modelData.colors.length - 1] }
                            }
                            startX: 12; startY: 0
                            PathLine { x: preview.width - 12; y: 0 }
                            PathArc { x: preview.width; y: 12; radiusX: 12; radiusY: 12 }
                            PathLine { x: preview.width; y: preview.height - 12 }
                            PathArc { x: preview.width - 12; y: preview.height; radiusX: 12; radiusY: 12 }
                            PathLine { x: 12; y: preview.height }
                            PathArc { x: 0; y: preview.height - 12; radiusX: 12; radiusY: 12 }
                            PathLine { x: 0; y: 12 }
                            PathArc { x: 12; y: 0; radiusX: 12; radiusY: 12 }
                        }
                    }
                    Rectangle {
                        anchors.centerIn: parent
                        width: capsule.implicitWidth + 24
                        height: capsule.implicitHeight + 12
                        radius: height / 2
                        color: "#0b0c0f"
                        Row {
                            id: capsule
                            x: 10
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Row {
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 1.5
                                Repeater {
                                    model: [4, 8, 11, 6, 9]
                                    Rectangle { width: 1.5; height: modelData; radius: 0.75; color: Theme.lime; anchors.verticalCenter: parent.verticalCenter }
                                }
                            }
                            Text {
                                text: qsTr("my-project")
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                                color: "white"
                            }
                            Rectangle { width: 6; height: 6; radius: 3; color: "#28C840"; anchors.verticalCenter: parent.verticalCenter }
                        }
                    }
                }
                Column {
                    width: parent.width
                    spacing: 3
                    Text { text: modelData.name; textFormat: Text.PlainText; font.pixelSize: 15; font.weight: Font.DemiBold; color: "white" }
                    Text { width: parent.width; text: modelData.desc; textFormat: Text.PlainText; font.pixelSize: 13; color: Qt.rgba(1, 1, 1, 0.45); wrapMode: Text.WordWrap }
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: appStore.mode = modelData.mode
            }
            // A choice among the cards: Tab reaches it, Return or Space picks it.
            activeFocusOnTab: true
            Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) appStore.mode = modelData.mode }
            Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) appStore.mode = modelData.mode }
            Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) appStore.mode = modelData.mode }
            Accessible.role: Accessible.RadioButton
            Accessible.name: modelData.name
            Accessible.checkable: true
            Accessible.checked: selected
            Accessible.onPressAction: appStore.mode = modelData.mode
            FocusRing { baseRadius: 16 }
        }
    }
}
