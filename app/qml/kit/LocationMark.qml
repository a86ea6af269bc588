import QtQuick
import Kolv

// The tile of a location's mark: a flag picture, a known symbol's icon, or
// the emoji itself (the globe for no mark).
Tile {
    id: location
    property string mark
    readonly property string code: Ui.flagCode(mark)
    readonly property var symbol: Ui.symbolOf(mark)
    flag: code
    text: code !== "" || symbol.icon === "" ? mark : ""
    icon: symbol.icon !== "" ? symbol.icon : "public"
    color: symbol.onAccent ? Theme.accent : Theme.surface
    Accessible.name: mark !== "" ? mark : "Весь мир"
}
