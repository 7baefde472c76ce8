import QtQuick
import Wenlow.Shell 1.0

// Lime text with a white highlight sweeping across its glyphs while `live`. The highlight is a
// band of clipped white copies of the text whose opacity rises to 0.9 in the middle and falls to 0
// at the edges: it lights only the glyphs and needs no offscreen layer, so a frame stays cheap.
Item {
    id: shimmer
    property string text
    property font font: Theme.rowFont
    property bool live: true
    property real phase: -1
    readonly property int slices: 12
    implicitWidth: base.implicitWidth
    implicitHeight: base.implicitHeight
    clip: true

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

    // The band is as wide as the text and moves by twice its width per unit of phase.
    Item {
        id: band
        visible: shimmer.live && shimmer.text.length > 0 && x < shimmer.width && x + width > 0
        x: shimmer.width * shimmer.phase * 2
        width: shimmer.width
        height: shimmer.height
        Repeater {
            model: shimmer.slices
            Item {
                required property int index
                readonly property real mid: (index + 0.5) / shimmer.slices
                x: index * band.width / shimmer.slices
                width: band.width / shimmer.slices + 0.5
                height: band.height
                clip: true
                opacity: 0.9 * (1 - Math.abs(mid - 0.5) * 2)
                Text {
                    x: -parent.x - band.x
                    width: base.width
                    text: base.text
                    textFormat: Text.PlainText
                    font: base.font
                    color: "white"
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }
    }

    NumberAnimation on phase {
        from: -1
        to: 1
        duration: 1700
        loops: Animation.Infinite
        running: shimmer.live && shimmer.visible && shimmer.text.length > 0
    }
}
