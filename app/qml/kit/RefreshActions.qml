import QtQuick
import Kolv

// A page's top-bar actions: the refresh button, then a gap of 6.
Row {
    RefreshButton { anchors.verticalCenter: parent.verticalCenter }
    Item { width: 6; height: 1 }
}
