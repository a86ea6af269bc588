import QtQuick
import Kolv

// The cards on top of the home page: the urgent notice, then the newest
// message, each followed by a gap of 10.
Column {
    width: parent ? parent.width : 0
    spacing: 0
    UrgentCard { visible: AppModel.urgent !== null; width: parent.width }
    Item { visible: AppModel.urgent !== null; width: 1; height: 10 }
    Loader {
        active: AppModel.message !== null
        width: parent.width
        // An unloaded Loader keeps its last item's height: the card's room
        // goes with the card.
        height: item ? item.implicitHeight : 0
        sourceComponent: MessageCard { message: AppModel.message; width: parent ? parent.width : 0 }
    }
    Item { visible: AppModel.message !== null; width: 1; height: 10 }
}
