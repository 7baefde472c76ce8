import QtQuick
import QtQuick.Shapes

// A circle whose colour fades out towards its edge: a blurred blob without a shader.
Shape {
    id: blob
    property color color: "white"
    property real diameter: 60
    property real inner: 0.35
    width: diameter
    height: diameter
    ShapePath {
        strokeWidth: -1
        fillGradient: RadialGradient {
            centerX: blob.diameter / 2; centerY: blob.diameter / 2
            focalX: centerX; focalY: centerY
            centerRadius: blob.diameter / 2; focalRadius: 0
            GradientStop { position: 0.0; color: blob.color }
            GradientStop { position: blob.inner; color: blob.color }
            GradientStop { position: 1.0; color: Qt.rgba(blob.color.r, blob.color.g, blob.color.b, 0) }
        }
        startX: blob.diameter / 2; startY: 0
        PathArc { x: blob.diameter / 2; y: blob.diameter; radiusX: blob.diameter / 2; radiusY: blob.diameter / 2 }
        PathArc { x: blob.diameter / 2; y: 0; radiusX: blob.diameter / 2; radiusY: blob.diameter / 2 }
    }
}
