import QtQuick
import Kolv

// The cards on top of the home page: the urgent notice, then the newest
// message, each followed by a gap of 10. While held (the person points at
// what lies below them) a card that arrives waits: it would move what is
// pointed at. One that goes, goes at once.
Column {
    id: cards
    property bool hold: false
    property bool urgentShown: false
    property bool messageShown: false
    readonly property bool showing: urgentShown || messageShown
    width: parent ? parent.width : 0
    spacing: 0

    function sync() {
        const urgent = AppModel.urgent !== null
        const message = AppModel.message !== null
        if (!urgent || !hold) urgentShown = urgent
        if (!message || !hold) messageShown = message
    }
    onHoldChanged: sync()
    Component.onCompleted: sync()
    Connections {
        target: AppModel
        function onChanged() { cards.sync() }
    }

    UrgentCard { visible: cards.urgentShown && AppModel.urgent !== null; width: parent.width }
    Item { visible: cards.urgentShown && AppModel.urgent !== null; width: 1; height: 10 }
    Loader {
        active: cards.messageShown && AppModel.message !== null
        width: parent.width
        // An unloaded Loader keeps its last item's height: the card's room
        // goes with the card.
        height: item ? (item as Item).implicitHeight : 0
        sourceComponent: MessageCard { message: AppModel.message; width: parent ? parent.width : 0 }
    }
    Item { visible: cards.messageShown && AppModel.message !== null; width: 1; height: 10 }
}
