import QtQuick
import Kolv

// What the application sends: the privacy page over the section.
RowItem {
    signal open()
    icon: "shield"
    title: "Данные и конфиденциальность"
    subtitle: "Что передаёт приложение"
    action: function () { open() }
}
