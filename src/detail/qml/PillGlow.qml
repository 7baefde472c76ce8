import QtQuick
import QtQuick.Shapes
import Wenlow.Detail 1.0

// The soft halo behind the character, breathing with the visual state. Every renderer draws it:
// in place of a blur filter the gradient itself fades out over the blur's reach beyond its edge.
Item {
    id: glow
    objectName: "pillGlow"
    property string visualState: "idle"
    property real size: 200
    property bool on: false
    // Milliseconds on the owner's frame clock; the pulse is a function of it.
    property real clock: 0
    readonly property var geo: PillMath.glow(size)
    width: size
    height: size
    Component.onCompleted: on = true

    // One circle per state, so its pulse starts over with the new state's period and scale.
    Repeater {
        model: [glow.visualState]
        delegate: Item {
            id: halo
            objectName: "pillGlowCircle"
            required property string modelData
            readonly property var style: PillMath.style(modelData)
            property real born: 0
            Component.onCompleted: born = glow.clock
            readonly property real phase: glow.on ? 0.5 - 0.5 * Math.cos(Math.PI * Math.max(0, glow.clock - born) / style.glowPeriodMs) : 0
            // The drawn disc reaches past the glow's square by the blur's reach.
            readonly property real reach: glow.geo.fadeRadius + glow.geo.blur
            width: 2 * reach
            height: 2 * reach
            x: (glow.size - width) / 2
            y: (glow.size - height) / 2
            scale: 1 + phase * (style.glowScale - 1)

            Shape {
                id: disc
                anchors.fill: parent
                // Drawn once into a texture: the pulse then only scales it.
                layer.enabled: true
                layer.smooth: true
                readonly property real r: halo.reach
                // Stops of the sharp gradient (0, 0.45 and 0.7 of half the size) moved onto the wider
                // disc, with a tail that softens the edge as a blur would.
                function at(radius) { return Math.min(1, radius / r) }
                ShapePath {
                    strokeWidth: -1
                    strokeColor: "transparent"
                    fillGradient: RadialGradient {
                        centerX: disc.r; centerY: disc.r
                        focalX: disc.r; focalY: disc.r
                        centerRadius: disc.r
                        GradientStop { position: 0; color: Qt.rgba(0xDA / 255, 1, 0xAA / 255, 0.26) }
                        GradientStop { position: disc.at(0.45 * glow.geo.gradientRadius); color: Qt.rgba(0x4F / 255, 0xE8 / 255, 0xC6 / 255, 0.15) }
                        GradientStop { position: disc.at(glow.geo.fadeRadius); color: Qt.rgba(0x4F / 255, 0xE8 / 255, 0xC6 / 255, 0.05) }
                        GradientStop { position: 1; color: Qt.rgba(0x4F / 255, 0xE8 / 255, 0xC6 / 255, 0) }
                    }
                    startX: disc.r; startY: 0
                    PathArc { x: disc.r; y: 2 * disc.r; radiusX: disc.r; radiusY: disc.r }
                    PathArc { x: disc.r; y: 0; radiusX: disc.r; radiusY: disc.r }
                }
            }
        }
    }
}
