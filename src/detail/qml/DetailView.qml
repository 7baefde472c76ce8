import QtQuick
import Wenlow.Shell 1.0

// The detail page of one session inside the expanded island. It fills what it is offered, top
// aligned; its header moves the pill like the list's header does.
Item {
    id: detail
    objectName: "detailView"
    property var session: null

    Item {
        id: header
        objectName: "detailHeader"
        width: parent.width
        height: 52

        MouseArea {
            anchors.fill: parent
            preventStealing: true
            onPressed: (mouse) => pillDrag.press(mapToGlobal(mouse.x, mouse.y))
            onPositionChanged: (mouse) => { if (pressed) pillDrag.move(mapToGlobal(mouse.x, mouse.y)) }
            onReleased: (mouse) => pillDrag.release(mapToGlobal(mouse.x, mouse.y))
            onCanceled: pillDrag.cancel()
        }

        Text {
            objectName: "detailBack"
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            text: "\u2039"
            font.pixelSize: 18
            color: Qt.rgba(1, 1, 1, 0.5)
            MouseArea {
                anchors.fill: parent
                anchors.margins: -8
                onClicked: store.back()
            }
        }
        Text {
            objectName: "detailTitle"
            x: 34
            width: parent.width - 48
            anchors.verticalCenter: parent.verticalCenter
            text: detail.session ? detail.session.project : ""
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: Theme.text
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
    Rectangle {
        y: header.height
        x: 12
        width: parent.width - 24
        height: 1
        color: Theme.divider
    }
}
