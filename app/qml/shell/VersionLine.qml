import QtQuick
import Kolv

// The running version, with the engine's when it is known.
MutedText {
    readonly property var device: AppModel.device
    width: parent ? parent.width : implicitWidth
    horizontalAlignment: Text.AlignHCenter
    size: 13
    text: device === null ? "" : "KOLV " + device.appVersion + " (" + device.build + ")"
        + (AppModel.coreVersion !== "" ? " · " + AppModel.engineName + " " + AppModel.coreVersion : "")
}
