import QtQuick
import QtQuick.Controls
import Kolv

// The kit's buttons: "filled" (accent), "outlined", "text", "soft" (on the
// third grey) and "plain" (the page colour on a card, with a thin outline in
// dark, where black on a dark card alone hardly shows). Filled and outlined
// ones take the width they are given.
Button {
    id: button
    property string kind: "filled"
    property real radius: kind === "soft" || kind === "plain" || compact ? 13 : Theme.buttonRadius
    // The offer card's smaller look: 42–44 high, padding 18–20.
    property bool compact: false

    readonly property color fill: kind === "filled" ? Theme.accent
        : kind === "soft" ? Tones.third : kind === "plain" ? Theme.surface : "transparent"
    readonly property color ink: kind === "filled" ? Theme.onPrimary : Theme.onSurface

    flat: true
    hoverEnabled: true
    // The style's own insets would shrink the drawn button below its height.
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    readonly property bool quiet: kind === "soft" || kind === "plain"
    implicitHeight: compact ? (quiet ? 42 : 44)
                   : kind === "text" ? 40 : Theme.buttonHeight
    leftPadding: compact ? (quiet ? 18 : 20) : 16
    rightPadding: leftPadding
    topPadding: 0
    bottomPadding: 0
    font.family: Theme.bodyFamily
    font.pixelSize: Theme.sp(kind === "text" || compact ? 15 : 16)
    font.weight: Font.DemiBold
    font.capitalization: Font.MixedCase
    Accessible.name: text

    contentItem: Text {
        text: button.text
        font: button.font
        color: button.ink
        opacity: button.enabled ? 1 : 0.45
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }
    background: Rectangle {
        implicitHeight: button.implicitHeight
        radius: button.radius
        color: button.fill
        opacity: button.enabled || button.kind !== "filled" ? 1 : 0.45
        border.width: button.kind === "outlined" ? 1.5 : button.kind === "plain" && Theme.dark ? 1 : 0
        border.color: button.kind === "plain" ? Theme.outline : Theme.outlineVariant
        antialiasing: true
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            antialiasing: true
            visible: button.enabled && (button.down || button.hovered)
            color: button.down ? Theme.pressed : Theme.hover
        }
    }
}
