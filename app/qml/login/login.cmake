# The sign-in screen and its forms.
qt_target_qml_sources(kolvapp QML_FILES
  qml/login/LoginScreen.qml
  qml/login/LoginState.qml
  qml/login/LoginWays.qml
  qml/login/LoginPicture.qml
  qml/login/LoginField.qml
  qml/login/CodeField.qml
  qml/login/WayButton.qml
  qml/login/FormTitle.qml
  qml/login/FormEmail.qml
  qml/login/FormMailCode.qml
  qml/login/FormTelegram.qml
  qml/login/FormGoogle.qml
  qml/login/Form2fa.qml
  qml/login/FormLink.qml
  qml/login/Waiting.qml
  qml/login/GoogleMark.qml)
