import QtQuick
import Kolv

// The sign-in screen's own state: which local form the person opened, what
// they typed (kept across changes of form), the link check and the typo
// suggestion. The model owns the dialogue with the service.
QtObject {
    id: state
    required property var model

    property string mode: ""  // "", "email" or "link"
    property string emailText: ""
    property string mailCodeText: ""
    property string secondText: ""
    property string linkText: ""
    property var linkError: null
    property bool linkChecking: false
    property var typo: null
    property int lastAgainIn: 0
    property int linkAsk: -1

    function has(v) { return v !== null && v !== undefined }

    // Which form shows; "" is the list of ways.
    readonly property string form: has(model.pending2fa) ? "2fa"
        : has(model.loginEmail) ? "mailCode"
        : has(model.loginCode) ? "telegram"
        : model.googleWaiting ? "google"
        : mode === "email" ? "email"
        : mode === "link" ? "link" : ""

    function sendMail(asTyped) {
        const address = emailText.trim().toLowerCase()
        if (asTyped) {
            typo = null
        } else {
            const t = MailTypo.mailTypo(address)
            typo = t === "" ? null : t
        }
        if (typo === null)
            model.sendEmailCode(address)
    }

    function useLink() {
        if (linkChecking)
            return
        linkChecking = true
        linkError = null
        linkAsk = model.useLinkFor(linkText)
    }
    function linkAnswered(ask, message) {
        if (ask !== linkAsk)
            return
        linkAsk = -1
        linkChecking = false
        linkError = has(message) ? message : null
    }

    // A way's own form: a message of the step before belongs to that step.
    function open(form) {
        model.clearLoginError()
        linkError = null
        mode = form
    }

    // One step back: a local form goes back to the list; the model's
    // dialogue ends (then the e-mail entry shows again when it was open).
    function back() {
        mailCodeText = ""
        secondText = ""
        if (!has(model.pending2fa) && !has(model.loginEmail) && !has(model.loginCode)
                && !model.googleWaiting) {
            model.clearLoginError()
            mode = ""
            typo = null
        } else {
            model.cancelLogin()
        }
    }

    // On each change of the model.
    function changed() {
        if (!has(model.loginEmail) && mailCodeText !== "")
            mailCodeText = ""
        if (!has(model.pending2fa) && secondText !== "")
            secondText = ""
    }
}
