import QtQuick
import Kolv

// The code field: six bullets as the hint, large spaced digits. With
// digitsOnly the text keeps digits only, at most six, and the sixth digit
// submits by itself; otherwise anything goes (recovery codes) and only Enter
// submits.
LoginField {
    id: code
    property bool digitsOnly: true
    signal submit(string text)

    placeholderText: "••••••"
    horizontalAlignment: TextInput.AlignHCenter
    size: 26
    font.weight: Font.DemiBold
    font.letterSpacing: 8
    inputMethodHints: digitsOnly
        ? Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
        : Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
    Accessible.name: digitsOnly ? "Код из письма" : "Код аутентификатора"

    // The digits last taken: a change that filters back to them (a seventh
    // digit, a letter) is no change and sends nothing again.
    property string kept: ""
    onTextChanged: {
        if (!digitsOnly)
            return
        const digits = text.replace(/[^0-9]/g, "").slice(0, 6)
        if (digits !== text) {
            text = digits  // comes back here once more, filtered
            return
        }
        if (digits === kept)
            return
        kept = digits
        if (digits.length === 6)
            submit(digits)
    }
    onAccepted: submit(text)
}
