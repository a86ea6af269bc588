import QtQuick
import Kolv
import "../shell/Pages.js" as Pages

// How the purchase ended (outcome) and what was bought, by default the
// model's, else the hosting page's own (PayState). again()
// is the retry-like button; done() is "Готово" after a paid add-on when the
// page gives it (hasDone), else that button takes the stack back to its
// first page.
ShopMessage {
    id: result
    property bool hasDone: false
    signal again()
    signal done()

    property string what: AppModel.shopWhat
    property string outcome: AppModel.shopResult === null ? "" : AppModel.shopResult
    readonly property bool sub: what === "sub"
    readonly property string kind: !sub && outcome === "done" ? "paid"
        : !sub && outcome === "balance" ? "paidBalance"
        : outcome === "done" ? "sub"
        : outcome === "balance" ? "subBalance" : "failed"

    function home() {
        const stack = Pages.stackOf(result)
        if (stack) stack.pop(null)
    }
    function subText() {
        const s = AppModel.sub
        if (!s || !s.ok) return "Подписка оформлена. Можно подключаться."
        return "Подписка активна" + (s.days >= 1 ? ": осталось " + ShopData.days(s.days) : "") + ". Можно подключаться."
    }

    icon: kind === "paid" || kind === "sub" ? "check_circle"
        : kind === "failed" ? "close" : "account_balance_wallet"
    iconColor: kind === "paid" || kind === "sub" ? Theme.tertiary
        : kind === "failed" ? Theme.error : Tones.warn
    title: kind === "paid" ? ShopData.paidTitle(what)
        : kind === "sub" ? "Готово!"
        : kind === "failed" ? "Оплата не прошла" : "Деньги на балансе"
    text: kind === "paid" ? ShopData.paidText(what)
        : kind === "paidBalance" ? "Оплата пришла, но подключить не получилось. Нажмите ещё раз: теперь оплата пройдёт с баланса."
        : kind === "sub" ? subText()
        : kind === "subBalance" ? "Оплата пришла, но оформить подписку не получилось. Выберите тариф ещё раз: теперь он оплатится с баланса."
        : "Платёж отменён или время вышло. Если деньги всё же списались, они придут на баланс аккаунта."
    label: kind === "paid" ? "Готово"
        : kind === "paidBalance" ? "Понятно"
        : kind === "sub" ? "На главную"
        : kind === "subBalance" ? "К тарифам" : "Попробовать ещё раз"
    onClicked: {
        if (kind === "paid") { if (hasDone) done(); else home() }
        else if (kind === "sub") home()
        else again()
    }
}
