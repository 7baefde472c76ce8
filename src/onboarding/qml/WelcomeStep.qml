import QtQuick

// Static art: a dark tile on its corner with three coloured glows inside, over a soft halo.
Item {
    width: parent ? parent.width : 784
    height: 180

    Item {
        anchors.centerIn: parent
        width: 120
        height: 120
        SoftCircle { anchors.centerIn: parent; diameter: 150; inner: 0.0; color: Qt.rgba(0x6C / 255, 0x6B / 255, 1, 0.35) }
        // The tile's shadow, below it.
        Rectangle {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: 18
            width: 96; height: 96; radius: 26; rotation: 45
            color: Qt.rgba(0, 0, 0, 0.35)
        }
        Item {
            anchors.centerIn: parent
            width: 96
            height: 96
            rotation: 45
            Rectangle {
                anchors.fill: parent
                radius: 26
                color: "#0b0c0f"
            }
            Item {
                anchors.centerIn: parent
                width: 96
                height: 96
                rotation: -45
                Repeater {
                    model: [{ c: "#cc6C6BFF", d: 74, x: -30, y: -22 }, { c: "#ccFF4FD8", d: 70, x: 30, y: -18 },
                            { c: "#cc4FE8C6", d: 68, x: -14, y: 32 }]
                    SoftCircle {
                        // Pulled in a little so the glows stay inside the tile without a shaped clip.
                        diameter: modelData.d * 0.8
                        x: 48 - diameter / 2 + modelData.x * 0.55
                        y: 48 - diameter / 2 + modelData.y * 0.55
                        color: modelData.c
                    }
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: 26
                color: "transparent"
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.14)
            }
        }
    }
}
