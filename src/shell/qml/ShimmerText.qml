import QtQuick
import Qt5Compat.GraphicalEffects
import Wenlow.Shell 1.0

// Lime text with a white highlight sweeping across its glyphs while `live`.
Item {
    id: shimmer
    property string text
    property font font: Theme.rowFont
    property bool live: true
    property real phase: -1
    implicitWidth: base.implicitWidth
    implicitHeight: base.implicitHeight

    Text {
        id: base
        width: shimmer.width
        text: shimmer.text
        textFormat: Text.PlainText
        font.family: shimmer.font.family
        font.pixelSize: shimmer.font.pixelSize
        font.weight: shimmer.font.weight
        font.letterSpacing: -0.1
        color: Theme.lime
        elide: Text.ElideRight
        maximumLineCount: 1
    }
    Item {
        id: band
        anchors.fill: base
        visible: false
        Rectangle {
            x: band.width * shimmer.phase * 2
            width: band.width
            height: band.height
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0) }
                GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0.9) }
                GradientStop { position: 1; color: Qt.rgba(1, 1, 1, 0) }
            }
        }
    }
    OpacityMask {
        anchors.fill: base
        visible: shimmer.live && shimmer.text.length > 0
        source: band
        maskSource: base
    }
    NumberAnimation on phase {
        from: -1
        to: 1
        duration: 1700
        loops: Animation.Infinite
        running: shimmer.live
    }
}
