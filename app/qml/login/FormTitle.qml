import QtQuick
import Kolv

// The title and introduction that open every form.
Column {
    property alias title: head.text
    property alias intro: lead.text
    property alias introFormat: lead.textFormat
    spacing: 8
    HeadText {
        id: head
        size: 20
        width: parent.width
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    MutedText {
        id: lead
        size: 15
        width: parent.width
        visible: text !== ""
    }
}
