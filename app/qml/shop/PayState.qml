import QtQuick
import Kolv

// One paying page's own share of the purchase state. The open order is the
// account's: every paying page shows its wait. An outcome belongs to the
// page that made the purchase or showed its order's wait: the page keeps it
// until it is done with it, whatever another page or the home card does
// with the model's, and a page opened after it starts from its own content.
QtObject {
    id: state
    // This page started a purchase or showed the open order, and its
    // outcome has not come yet.
    property bool following: false
    // The outcome this page shows ("done", "balance" or "failed"; "" none)
    // and what was bought.
    property string outcome: ""
    property string what: "sub"

    // Starts a purchase from this page: purchase() asks the model. An
    // outcome of an earlier purchase that is still about is not this one's.
    function begin(purchase) {
        if (AppModel.shopResult !== null) AppModel.closeResult()
        purchase()
        following = true
        follow()
    }
    // The page is done with its outcome: its button, or (later: on the
    // next turn, the page's tree is being torn down) the page goes.
    function close(later) {
        if (outcome === "") return
        const mine = AppModel.shopResult === outcome && AppModel.shopWhat === what
        outcome = ""
        following = false
        if (!mine) return
        if (later === true) Qt.callLater(AppModel.closeResult)
        else AppModel.closeResult()
    }

    function follow() {
        if (outcome !== "") return
        if (AppModel.order !== null) following = true
        if (!following) return
        if (AppModel.shopResult !== null) {
            outcome = AppModel.shopResult
            what = AppModel.shopWhat
            following = false
        } else if (!AppModel.buying && AppModel.order === null) {
            // Ended without an outcome: refused, failed, or the order dropped.
            following = false
        }
    }
    readonly property Connections watch: Connections {
        target: AppModel
        function onChanged() { state.follow() }
    }
    Component.onCompleted: follow()
}
