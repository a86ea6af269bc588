import QtQuick
import QtQuick.Controls
import Kolv

// A page's title bar: a back button when the page was opened over another,
// the title, and the page's own actions on the right.
Item {
    id: bar
    property string title
    property bool back: false
    default property alias actions: tools.data
    signal backClicked()
    width: parent ? parent.width : implicitWidth
    height: Theme.topBarHeight
    IconButton {
        id: backButton
        visible: bar.back
        x: -8
        anchors.verticalCenter: parent.verticalCenter
        Accessible.name: "Назад"
        glyph: "arrow_back"
        iconSize: 22
        onClicked: bar.backClicked()
    }
    HeadText {
        x: bar.back ? backButton.width : 4
        width: tools.x - x - 8
        anchors.verticalCenter: parent.verticalCenter
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        size: 17
        text: bar.title
        textFormat: Text.PlainText
        Accessible.role: Accessible.Heading
    }
    Row {
        id: tools
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
    }
}
