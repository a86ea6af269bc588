import QtQuick
import Kolv

// The page's snack message: the kit's one notice.
KitSnack {}
