import QtQuick
import QtQuick.Shapes

// One of the detail views' own symbols in any colour: SVG path data on a 24-unit grid, filled
// and/or stroked. Shapes draw with every scene graph backend (shader effects need OpenGL).
Item {
    id: symbol
    property string name
    property color color: "white"
    property real size: 12
    width: size
    height: size

    readonly property var symbols: ({
        "info.circle": { fill: "M12 1.5a10.5 10.5 0 1 1 0 21a10.5 10.5 0 0 1 0-21zM12 3.4a8.6 8.6 0 1 0 0 17.2a8.6 8.6 0 0 0 0-17.2zM10.6 10h2.4v7.2h-2.4zM11.8 5.9a1.45 1.45 0 1 1 0 2.9a1.45 1.45 0 0 1 0-2.9z" },
        "sparkles": { fill: "M9.5 3.5l1.6 5.4l5.4 1.6l-5.4 1.6l-1.6 5.4l-1.6-5.4l-5.4-1.6l5.4-1.6zM18 1.5l.85 2.65l2.65 .85l-2.65 .85l-.85 2.65l-.85-2.65l-2.65-.85l2.65-.85zM17.5 14l1 3l3 1l-3 1l-1 3l-1-3l-3-1l3-1z" },
        "clock": { fill: "M12 1.5a10.5 10.5 0 1 1 0 21a10.5 10.5 0 0 1 0-21zM12 3.4a8.6 8.6 0 1 0 0 17.2a8.6 8.6 0 0 0 0-17.2zM11 5.5h2v6.1l4.1 2.4l-1 1.7l-5.1-3z" },
        "bolt.fill": { fill: "M13.8 1.5L4.5 13.4h6.3l-1.6 9.1l9.3-11.9h-6.3z" },
        "code": { stroke: "M7.5 6.5L2.5 12l5 5.5M16.5 6.5l5 5.5l-5 5.5M13.8 4.5l-3.6 15", width: 2.2 },
        "magnifyingglass": { stroke: "M10.2 3.2a7 7 0 1 1 0 14a7 7 0 0 1 0-14zM15.3 15.3l5.6 5.6", width: 2.4 },
        "list.bullet.rectangle": { stroke: "M5.5 3.5h13a3.5 3.5 0 0 1 3.5 3.5v10a3.5 3.5 0 0 1-3.5 3.5h-13a3.5 3.5 0 0 1-3.5-3.5v-10a3.5 3.5 0 0 1 3.5-3.5zM10 9h8M10 12h8M10 15h8", width: 1.9,
                                   fill: "M6.5 7.8a1.2 1.2 0 1 1 0 2.4a1.2 1.2 0 0 1 0-2.4zM6.5 10.8a1.2 1.2 0 1 1 0 2.4a1.2 1.2 0 0 1 0-2.4zM6.5 13.8a1.2 1.2 0 1 1 0 2.4a1.2 1.2 0 0 1 0-2.4z" },
        "pencil": { fill: "M16.6 2.6a1.6 1.6 0 0 1 2.3 0l2.5 2.5a1.6 1.6 0 0 1 0 2.3L9.2 19.6L3 21l1.4-6.2z" },
        "chevron.right": { stroke: "M8.5 4l8 8l-8 8", width: 2.8 },
        "mic.fill": { fill: "M12 1.5a4 4 0 0 1 4 4v6a4 4 0 0 1-8 0v-6a4 4 0 0 1 4-4z", stroke: "M5 11a7 7 0 0 0 14 0M12 18v4M8.5 22h7", width: 1.9 }
    })
    readonly property var shape: symbols[name] || ({})

    Shape {
        width: 24
        height: 24
        scale: symbol.size / 24
        transformOrigin: Item.TopLeft
        ShapePath {
            strokeWidth: -1
            fillColor: symbol.shape.fill ? symbol.color : "transparent"
            fillRule: ShapePath.OddEvenFill
            PathSvg { path: symbol.shape.fill || "" }
        }
        ShapePath {
            strokeWidth: symbol.shape.stroke ? symbol.shape.width : -1
            strokeColor: symbol.shape.stroke ? symbol.color : "transparent"
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: symbol.shape.stroke || "" }
        }
    }
}
