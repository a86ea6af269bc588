import QtQuick
import Kolv

// The picture pane beside the sign-in content: the brand colour with the cat
// drawn large, cropped like a cover picture, and the logo line over it.
Rectangle {
    id: pane
    property int topInset: 0
    color: Theme.accent
    clip: true
    Accessible.ignored: true

    // A soft light from the upper left, so the pane is not a flat block.
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#33FFFFFF" }
            GradientStop { position: 1.0; color: "#1A000000" }
        }
    }
    CatMark {
        // Covers the pane; its centre sits 0.4 of the way down from the middle.
        height: Math.max(pane.height * 0.62, pane.width * 0.9 * 475 / 600.61)
        color: "#FF0B0B0F"
        opacity: 0.9
        x: (pane.width - width) / 2
        y: (pane.height - height) / 2 + 0.4 * (pane.height - height) / 2 + pane.height * 0.12
    }
    Wordmark {
        x: 28
        y: pane.topInset + 24
        size: 20
        color: "#FF0B0B0F"
    }
}
