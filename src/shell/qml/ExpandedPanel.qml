import QtQuick

// The expanded island's content: the detail page of the selected session, else the sessions list.
Item {
    id: panel
    property bool live: true
    // The selected session, or the one that ended while its page was open (the page stays).
    readonly property var selected: store.pageSession
    readonly property bool showDetail: store.route === "detail" && selected !== undefined && selected !== null

    SessionsList {
        objectName: "sessionsList"
        anchors.fill: parent
        visible: !panel.showDetail
        live: panel.live && !panel.showDetail
    }
    Loader {
        objectName: "detailLoader"
        anchors.fill: parent
        active: panel.showDetail
        source: "qrc:/wenlow/detail/DetailView.qml"
        onLoaded: item.session = Qt.binding(() => panel.selected)
    }
}
