pragma Singleton
import QtQuick
import Kolv

// The three extra colours of the theme in force.
QtObject {
    readonly property color warn: Theme.tones.warn
    readonly property color soft: Theme.tones.soft
    readonly property color third: Theme.tones.third
}
