import QtQuick
import QtQuick.Controls
import Kolv

// A control's own tooltip, made inside the control. The one that
// ToolTip.visible attaches is shared by the whole window and outlives the
// control it last showed on: when the window goes, the style's position
// binding reads the gone control and logs a TypeError.
ToolTip {
    delay: Theme.tooltipDelay
}
