pragma Singleton
import QtQuick
import Kolv

// The one theme of every screen: colours of the light and the dark scheme,
// the three extra tones, text styles, sizes and durations. Screens never
// choose a brightness of their own; the desktop's colour scheme decides.
ThemeBase {
    id: theme

    // The scheme in force: the desktop's choice (light when it says nothing).
    // The scheme's roles (primary, onPrimary, … outlineVariant) come from
    // ThemeBase.
    dark: Appearance.dark
    // Material.Dark or Material.Light, by value: the theme is read by the
    // first screen, before the Material style has loaded.
    readonly property int materialTheme: dark ? 1 : 0

    readonly property color accent: primary
    readonly property color accentText: onPrimary
    // Roles the table leaves to their base role.
    readonly property color scaffold: surface
    readonly property color shadow: "#FF000000"
    readonly property color scrim: "#FF000000"
    readonly property color inverseSurface: onSurface
    // The dim behind a modal dialog: the scrim, half covering.
    readonly property color dim: Qt.alpha(scrim, 0.5)

    // The three extra tones (also as the Tones singleton).
    readonly property QtObject tones: QtObject {
        readonly property color warn: theme.warn
        readonly property color soft: theme.soft
        readonly property color third: theme.third
    }

    // Hover and press overlays (onSurface at the scheme's alpha).
    readonly property color hover: Qt.alpha(onSurface, dark ? 0.07 : 0.05)
    readonly property color pressed: Qt.alpha(onSurface, dark ? 0.09 : 0.07)
    // Focused text-field border.
    readonly property color focusBorder: dark ? accent : "#FF0B0B0F"
    // Short notice.
    readonly property color snackBackground: dark ? "#FF3A3A3C" : "#FF0B0B0F"
    readonly property color snackText: "#FFFFFFFF"
    // Scroll bar thumb.
    readonly property color scrollThumb: Qt.alpha(outline, dark ? 0.8 : 0.7)
    readonly property color scrollThumbActive: Qt.alpha(onSurfaceVariant, 0.75)

    // Fonts (loaded by the app itself; see Ui.fontsLoaded).
    readonly property bool fontsReady: Ui.fontsLoaded
    readonly property string bodyFamily: "Inter"
    readonly property string headFamily: "Inter Display"
    readonly property string brandFamily: "Unbounded"
    readonly property string iconFamily: "Material Icons"
    // Keys to copy by eye: its O and 0 differ.
    readonly property string keyFamily: "JetBrains Mono"

    // The person's text scale, capped at 1.5; every font size goes through sp().
    readonly property real textFactor: Ui.textFactor(Appearance.textScale)
    function sp(size) { return size * textFactor }

    // Text styles: headings (Inter Display) and muted secondary text.
    readonly property int headWeight: Font.DemiBold
    readonly property real headLineHeight: 1.2
    function headSpacing(size) { return Ui.headSpacing(size) }
    readonly property real mutedSize: 14
    readonly property real mutedLineHeight: 1.35
    readonly property color mutedColor: onSurfaceVariant

    // Sizes.
    readonly property int buttonHeight: 52
    readonly property int topBarHeight: 52
    readonly property int captionBarHeight: 32
    readonly property int buttonRadius: 16
    readonly property int cardRadius: 20
    readonly property int fieldRadius: 14
    readonly property int dialogRadius: 22
    readonly property int snackRadius: 14
    readonly property int pageMaxWidth: 720
    readonly property int panelMaxWidth: 460
    readonly property int scrollThickness: 7
    readonly property int scrollRadius: 4

    // Motion; animations bind their running to visibility and to this.
    readonly property bool animations: Appearance.animations
    readonly property int pageOpenDuration: 140
    readonly property int pageCloseDuration: 110
    readonly property int checkDuration: 150
    readonly property int tooltipDelay: 600
    readonly property int hourglassCycle: 3600
}
