#include "app/model/main.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/model/model.h"
#include "app/model/root.h"

namespace kolv {

QQuickItem* putRoot(QQmlEngine& engine, QQuickWindow& window, AppModel& model) {
  AppModel::setInstance(&model);
  // Qt 6.4 does not look in the resource root by default.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData("import Kolv\nKolvApp {}\n", QUrl());
  QObject* made = component.create();
  auto* root = qobject_cast<QQuickItem*>(made);
  if (!root) {
    qWarning().noquote() << "app: the root screen cannot be made:" << component.errorString();
    delete made;
    return nullptr;
  }
  root->setParent(window.contentItem());
  root->setParentItem(window.contentItem());
  // The window is not shown yet, and with --hidden it stays behind the tray:
  // the root's lifecycle is read now, so such a start is paused from its
  // first moment and resumes only when the window shows.
  QMetaObject::invokeMethod(root, "lifecycle");
  return root;
}

bool startApp(QQmlEngine& engine, QQuickWindow& window, const QStringList& arguments) {
  Q_UNUSED(arguments);
  // The one model of the run; it lives as long as the engine.
  auto* model = new AppModel(Clock::system(), {}, &engine);
  if (!putRoot(engine, window, *model)) return false;
  // The splash is up; the model starts behind it, not awaited.
  QCoro::Task<> start = model->init();
  return true;
}

}  // namespace kolv
