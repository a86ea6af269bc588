import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv

// While an order waits for its payment: the sum, what comes by itself, the
// page's expiry, a way back to the payment page and a way to stop waiting.
// The model asks the service about the order; this view asks nothing.
ShopMessage {
    id: waiting
    readonly property var order: AppModel.order
    readonly property string what: order ? order.what : "sub"

    function capital(s) { return s.length ? s.charAt(0).toUpperCase() + s.slice(1) : s }
    function two(n) { return (n < 10 ? "0" : "") + n }
    function expiry() {
        if (!order || order.expiresAt === null || order.expiresAt === undefined) return ""
        const d = new Date(order.expiresAt * 1000)
        return "\n\nСтраница оплаты действует до " + two(d.getHours()) + ":" + two(d.getMinutes()) + "."
    }

    title: order ? "Ждём оплату " + ShopData.rub(order.amount) : ""
    // A page that did not open is not "the page that opened": then only its
    // problem says what to do.
    text: (AppModel.payError === null ? "Оплатите на открывшейся странице и вернитесь сюда. " : "")
          + capital(ShopData.comes(what)) + ", обычно за несколько секунд." + expiry()
    picture: Component { Hourglass { size: 50 } }
    label: "Открыть страницу оплаты"
    onClicked: AppModel.openPayment()

    Problem {
        Layout.fillWidth: true
        visible: AppModel.payError !== null
        center: true
        text: AppModel.payError === null ? "" : AppModel.payError
    }
    Row {
        Layout.alignment: Qt.AlignHCenter
        spacing: 8
        BusyIndicator { width: 18; height: 18; padding: 0; running: waiting.visible; anchors.verticalCenter: parent.verticalCenter }
        MutedText { text: "Проверяем оплату"; size: 14; anchors.verticalCenter: parent.verticalCenter }
    }
    KitButton {
        id: cancelButton
        Layout.alignment: Qt.AlignHCenter
        kind: "text"
        text: "Отменить"
        contentItem: Text {
            text: "Отменить"
            font: cancelButton.font
            color: Theme.mutedColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: drop.open()
    }

    ShopQuestion {
        id: drop
        heading: "Не ждать оплату?"
        message: "Если вы уже заплатили, ничего не пропадёт: " + ShopData.comes(waiting.what) + ", как только придут деньги."
        no: "Ждать"
        yes: "Не ждать"
        onAnswered: (yes) => { if (yes) AppModel.dropOrder() }
    }
}
