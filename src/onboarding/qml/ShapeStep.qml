import QtQuick

Item {
    width: parent ? parent.width : 784
    height: 10
}
