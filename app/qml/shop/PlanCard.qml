import QtQuick
import QtQuick.Layouts
import Kolv

// One period of the plans: the mark, the months, a saving pill, the price
// and, for more than a month, the price per month. Narrow cards put the
// prices under the title.
AppCard {
    id: plan
    required property int months
    required property int price
    required property int saving
    required property bool chosen
    signal choose()
    highlighted: chosen
    name: ShopData.months(months)
    action: function () { plan.choose() }
    readonly property bool narrow: width < 290 * Theme.textFactor
    readonly property string perMonth: months > 1 ? ShopData.rub(Math.round(price / months)) + " в месяц" : ""
    implicitHeight: grid.implicitHeight + 2 * padding
    Accessible.role: Accessible.RadioButton
    Accessible.checked: chosen

    GridLayout {
        id: grid
        width: plan.width - 2 * plan.padding
        columns: plan.narrow ? 1 : 2
        columnSpacing: 12
        rowSpacing: 6
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            ChoiceMark { on: plan.chosen }
            HeadText { text: ShopData.months(plan.months); size: 17 }
            Pill {
                visible: plan.saving > 0
                text: "−" + plan.saving + "%"
            }
            Item { Layout.fillWidth: true }
        }
        Column {
            Layout.alignment: plan.narrow ? Qt.AlignLeft : Qt.AlignRight
            Layout.leftMargin: plan.narrow ? 34 : 0
            HeadText {
                anchors.right: plan.narrow ? undefined : parent.right
                text: ShopData.rub(plan.price)
                size: 17
            }
            MutedText {
                anchors.right: plan.narrow ? undefined : parent.right
                visible: plan.perMonth !== ""
                text: plan.perMonth
                size: 13
            }
        }
    }
}
