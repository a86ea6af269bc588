/*
 * Builds the root screen from inline QML and hangs it in the host's window, returning false when
 * that fails.
 */
#include "app/main.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace kolv {

bool startApp(QQmlEngine& engine, QQuickWindow& window, const QStringList& arguments) {
  Q_UNUSED(arguments);
  // Qt 6.4 does not look in the resource root by default.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData("import Kolv\nKolvApp {}\n", QUrl());
  QObject* made = component.create();
  auto* root = qobject_cast<QQuickItem*>(made);
  if (!root) {
    qWarning().noquote() << "app: the root screen cannot be made:" << component.errorString();
    // Null if creation failed, otherwise an object that is no QQuickItem.
    delete made;
    return false;
  }
  // The QObject parent owns and deletes the root; the item parent below makes it show.
  root->setParent(window.contentItem());
  root->setParentItem(window.contentItem());
  return true;
}

}  // namespace kolv
