import QtQuick
import Kolv

// The short message after a copy or a share: the kit's one notice.
KitSnack {}
