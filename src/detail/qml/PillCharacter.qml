import QtQuick
import QtQuick.Shapes
import Wenlow.Detail 1.0

// The assistant's face: a lime-to-mint orb with eyes and a smile inside two soft rings, floating,
// pulsing with the visual state and blinking. Sizes and timings come from PillMath; the blink from
// PillBlink. The pulses follow `clock`, which the owner advances while the character is on
// screen; nothing blinks while `animating` is false.
Item {
    id: character
    objectName: "pillCharacter"
    property string visualState: "idle"
    property real size: 120
    property bool animating: true
    // Milliseconds on the owner's frame clock; the pulses are functions of it.
    property real clock: 0
    readonly property var geo: PillMath.geometry(size)
    // Turned on once, when shown; the pulses swing while they are on.
    property bool ringsOn: false
    property bool floatOn: false
    readonly property real eyesScale: blink.eyesScale
    width: size
    height: size
    Component.onCompleted: { ringsOn = true; floatOn = true }

    // Outside the per-state drawing: it keeps blinking across state changes.
    PillBlink {
        id: blink
        objectName: "pillBlink"
        running: character.animating
    }

    component Ring: Shape {
        id: ring
        property real diameter
        width: diameter
        height: diameter
        x: (character.size - diameter) / 2
        y: (character.size - diameter) / 2
        // Drawn once into a texture: the pulse then only scales, fades and moves it.
        layer.enabled: true
        layer.smooth: true
        ShapePath {
            strokeWidth: -1
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: 0; y1: 0; x2: ring.diameter; y2: ring.diameter
                GradientStop { position: 0; color: "#DAFFAA" }
                GradientStop { position: 0.5; color: "#9FE9C6" }
                GradientStop { position: 1; color: "#4FE8C6" }
            }
            startX: ring.diameter / 2; startY: 0
            PathArc { x: ring.diameter / 2; y: ring.diameter; radiusX: ring.diameter / 2; radiusY: ring.diameter / 2 }
            PathArc { x: ring.diameter / 2; y: 0; radiusX: ring.diameter / 2; radiusY: ring.diameter / 2 }
        }
    }

    // One drawing per state: a change of state builds it anew, so the pulses start over with the
    // new state's periods and strengths.
    Repeater {
        model: [character.visualState]
        delegate: Item {
            id: drawing
            objectName: "pillDrawing"
            required property string modelData
            readonly property var style: PillMath.style(modelData)
            readonly property int ringPeriodMs: style.ringPeriodMs
            // Each pulse starts at rest when the drawing is built, eases to its active value over one
            // period and back over the next: 0 at rest, 1 at the active value.
            property real born: 0
            Component.onCompleted: born = character.clock
            readonly property real age: Math.max(0, character.clock - born)
            function swing(period) { return 0.5 - 0.5 * Math.cos(Math.PI * age / period) }
            readonly property real outerPhase: character.ringsOn ? swing(style.ringPeriodMs) : 0
            readonly property real innerPhase: character.ringsOn ? swing(style.innerRingPeriodMs) : 0
            readonly property real floatPhase: character.floatOn ? swing(style.floatPeriodMs) : 0
            width: character.size
            height: character.size

            Ring {
                objectName: "pillOuterRing"
                diameter: character.geo.outerRing
                opacity: drawing.style.outerRingRestOpacity + drawing.outerPhase * drawing.style.ringAddedOpacity
                scale: 1 + drawing.outerPhase * (drawing.style.ringScale - 1)
                transform: Translate { y: -drawing.outerPhase * character.geo.outerRingRise }
            }
            Ring {
                objectName: "pillInnerRing"
                diameter: character.geo.innerRing
                opacity: drawing.style.innerRingRestOpacity + drawing.innerPhase * drawing.style.ringAddedOpacity
                scale: 1 + drawing.innerPhase * (drawing.style.ringScale - 1)
                transform: Translate { y: -drawing.innerPhase * character.geo.innerRingRise }
            }

            Item {
                id: face
                objectName: "pillFace"
                width: character.size
                height: character.size
                transform: Translate { y: -drawing.floatPhase * character.geo.floatRise }

                Shape {
                    id: body
                    objectName: "pillOrb"
                    readonly property real d: character.geo.body
                    width: d
                    height: d
                    x: character.geo.bodyCentre.x - d / 2
                    y: character.geo.bodyCentre.y - d / 2
                    ShapePath {
                        strokeWidth: -1
                        strokeColor: "transparent"
                        fillGradient: RadialGradient {
                            centerX: body.d * character.geo.bodyGradientCentre.x
                            centerY: body.d * character.geo.bodyGradientCentre.y
                            focalX: centerX
                            focalY: centerY
                            centerRadius: character.geo.bodyGradientRadius
                            GradientStop { position: 0; color: "#EEFFD9" }
                            GradientStop { position: 0.45; color: "#DAFFAA" }
                            GradientStop { position: 1; color: "#7FD9A8" }
                        }
                        startX: body.d / 2; startY: 0
                        PathArc { x: body.d / 2; y: body.d; radiusX: body.d / 2; radiusY: body.d / 2 }
                        PathArc { x: body.d / 2; y: 0; radiusX: body.d / 2; radiusY: body.d / 2 }
                    }
                }

                Shape {
                    id: sheen
                    readonly property real w: character.geo.sheenWidth
                    readonly property real h: character.geo.sheenHeight
                    width: w
                    height: h
                    x: character.geo.sheenCentre.x - w / 2
                    y: character.geo.sheenCentre.y - h / 2
                    opacity: 0.35
                    ShapePath {
                        strokeWidth: -1
                        strokeColor: "transparent"
                        fillGradient: RadialGradient {
                            centerX: sheen.w / 2; centerY: sheen.h / 2
                            focalX: centerX; focalY: centerY
                            centerRadius: character.geo.sheenGradientRadius
                            GradientStop { position: 0; color: "white" }
                            GradientStop { position: 1; color: "#00FFFFFF" }
                        }
                        startX: sheen.w / 2; startY: 0
                        PathArc { x: sheen.w / 2; y: sheen.h; radiusX: sheen.w / 2; radiusY: sheen.h / 2 }
                        PathArc { x: sheen.w / 2; y: 0; radiusX: sheen.w / 2; radiusY: sheen.h / 2 }
                    }
                }

                Item {
                    id: eyes
                    objectName: "pillEyes"
                    width: character.size
                    height: character.size
                    transform: Scale {
                        origin.y: character.geo.eyePivotY
                        yScale: character.eyesScale
                        Behavior on yScale { NumberAnimation { duration: blink.transitionMs; easing.type: Easing.InOutQuad } }
                    }
                    Repeater {
                        model: [[character.geo.leftEye, character.geo.leftPupil], [character.geo.rightEye, character.geo.rightPupil]]
                        delegate: Item {
                            required property var modelData
                            Rectangle {
                                objectName: "pillEye"
                                width: character.geo.eye; height: width; radius: width / 2
                                x: modelData[0].x - width / 2; y: modelData[0].y - height / 2
                                color: "#0C0D0A"
                                antialiasing: true
                            }
                            Rectangle {
                                width: character.geo.eyeWhite; height: width; radius: width / 2
                                x: modelData[0].x - width / 2; y: modelData[0].y - height / 2
                                color: "white"
                                antialiasing: true
                            }
                            Shape {
                                id: pupil
                                objectName: "pillPupil"
                                width: character.geo.pupilWidth
                                height: character.geo.pupilHeight
                                x: modelData[1].x - width / 2
                                y: modelData[1].y - height / 2
                                ShapePath {
                                    strokeWidth: -1
                                    strokeColor: "transparent"
                                    fillColor: "black"
                                    startX: pupil.width / 2; startY: 0
                                    PathArc { x: pupil.width / 2; y: pupil.height; radiusX: pupil.width / 2; radiusY: pupil.height / 2 }
                                    PathArc { x: pupil.width / 2; y: 0; radiusX: pupil.width / 2; radiusY: pupil.height / 2 }
                                }
                            }
                        }
                    }
                }

                Shape {
                    objectName: "pillMouth"
                    readonly property real lineWidth: character.geo.mouthWidth
                    width: character.size
                    height: character.size
                    ShapePath {
                        fillColor: "transparent"
                        strokeColor: "#0C0D0A"
                        strokeWidth: character.geo.mouthWidth
                        capStyle: ShapePath.RoundCap
                        joinStyle: ShapePath.MiterJoin
                        miterLimit: 10
                        startX: character.geo.mouthStart.x; startY: character.geo.mouthStart.y
                        PathCubic {
                            x: character.geo.mouthEnd.x; y: character.geo.mouthEnd.y
                            control1X: character.geo.mouthControl1.x; control1Y: character.geo.mouthControl1.y
                            control2X: character.geo.mouthControl2.x; control2Y: character.geo.mouthControl2.y
                        }
                    }
                }
            }
        }
    }
}
