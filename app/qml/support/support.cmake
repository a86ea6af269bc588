# Support: the tickets page, the new-ticket form and a ticket's thread.
qt_target_qml_sources(kolvapp QML_FILES
  qml/support/SupportScreen.qml
  qml/support/TicketRow.qml
  qml/support/NewTicket.qml
  qml/support/SupportChoice.qml
  qml/support/ReportBox.qml
  qml/support/BoundedArea.qml
  qml/support/TicketScreen.qml
  qml/support/Bubble.qml
  qml/support/SupportSnack.qml
  qml/support/GlyphButton.qml)
