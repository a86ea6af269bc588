import QtQuick
import Kolv

// A square country flag; the fallback (or an empty box) when the picture
// cannot be loaded.
Item {
    id: flag
    property string code
    property real size: 24
    property Component fallback: null
    readonly property bool loaded: picture.status === Image.Ready
    // The fallback is made only once the picture has failed (or there is none
    // for the code), never while it loads: a colour emoji costs a lot to draw.
    readonly property bool failed: picture.status === Image.Error
                                   || String(picture.source) === ""
    width: size
    height: size
    Accessible.role: Accessible.Graphic
    Accessible.name: code.toUpperCase()
    Image {
        id: picture
        anchors.fill: parent
        source: Ui.flagSource(flag.code)
        sourceSize.width: Math.ceil(flag.size * 2)
        sourceSize.height: Math.ceil(flag.size * 2)
        fillMode: Image.PreserveAspectFit
        asynchronous: false
        smooth: true
        visible: status === Image.Ready
    }
    Loader {
        anchors.centerIn: parent
        active: flag.failed && flag.fallback !== null
        sourceComponent: flag.fallback
    }
}
