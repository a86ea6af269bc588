import QtQuick
import Kolv

// A snack message for 4 seconds: the kit's one notice.
KitSnack {}
