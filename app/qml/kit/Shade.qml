import QtQuick
import Kolv

// The dim behind a modal dialog or panel: the scheme's own shade. The
// style's is a light wash in the dark scheme.
Rectangle {
    objectName: "dialogShade"
    color: Theme.dim
}
