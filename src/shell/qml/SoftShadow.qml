import QtQuick

// A soft shadow or glow around the item it is laid over (set `target`): a blurred rounded
// rectangle drawn as a nine-patch, so it stretches with the item and needs no shader.
BorderImage {
    id: shadow
    property Item target
    property real radius: 0
    property real blur: 4
    property color color: "black"
    property real offsetX: 0
    property real offsetY: 0
    readonly property int extent: blur <= 0 ? 0 : Math.ceil(blur * 1.5) + 1
    // The shape's corners plus one stretchable pixel; small items are drawn at their own size.
    readonly property int r: Math.round(Math.max(0, radius))
    readonly property int shapeW: target ? Math.min(Math.round(target.width), 2 * r + 1) : 1
    readonly property int shapeH: target ? Math.min(Math.round(target.height), 2 * r + 1) : 1
    x: target ? target.x - extent + offsetX : 0
    y: target ? target.y - extent + offsetY : 0
    width: target ? target.width + 2 * extent : 0
    height: target ? target.height + 2 * extent : 0
    border.left: extent + Math.floor(shapeW / 2)
    border.right: extent + Math.floor(shapeW / 2)
    border.top: extent + Math.floor(shapeH / 2)
    border.bottom: extent + Math.floor(shapeH / 2)
    smooth: true
    source: "image://wenlowshadow/" + shapeW + "/" + shapeH + "/" + Math.min(radius, Math.min(shapeW, shapeH) / 2)
            + "/" + blur + "/" + Math.round(color.r * 255) + "/" + Math.round(color.g * 255) + "/"
            + Math.round(color.b * 255) + "/" + Math.round(color.a * 255)
}
