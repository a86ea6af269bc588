#include "app/entry/main.h"
#include "app/service/log.h"
#include "app/service/task.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/entry/root.h"
#include "app/model/model.h"
#include "app/service/picture.h"
#include "app/ui/ui.h"

namespace kolv {

namespace {

// Where the module's screens lie in the resources.
constexpr char kScreens[] = "qrc:/qt/qml/Kolv/qml/";

// Starts loading a screen's types on the engine's loader thread, not
// awaited: the root's own load and its loader then find them made, or being
// made, instead of starting on them one after another on this thread's turn.
void preload(QQmlEngine& engine, const char* path) {
  auto* component = new QQmlComponent(&engine, QUrl(QString::fromLatin1(kScreens) + QLatin1String(path)),
                                      QQmlComponent::Asynchronous, &engine);
  auto settled = [component] {
    if (component->isError())
      qCWarning(logUi).noquote() << "app: a screen cannot be loaded ahead:" << component->errorString();
    if (!component->isLoading()) component->deleteLater();
  };
  if (!component->isLoading()) {
    settled();
    return;
  }
  QObject::connect(component, &QQmlComponent::statusChanged, component, settled);
}

// No QML item reaches the network on its own: a service's address in an
// Image would be read without any bound. The service's pictures come through
// the bounded reader instead. Before the engine loads anything.
void fence(QQmlEngine& engine) {
  static picture::RefusingNetworkFactory refusing;
  if (!engine.networkAccessManagerFactory()) engine.setNetworkAccessManagerFactory(&refusing);
  if (!engine.imageProvider(QStringLiteral("picture")))
    engine.addImageProvider(QStringLiteral("picture"), new picture::Provider);
}

// Once the window has shown its first frame: the root loads the rest of
// the screens (and Qt Quick Controls for them), the fonts that only they
// show go in, and the screens that come after the first one start loading
// on the engine's thread.
void afterFirstFrame(QQmlEngine& engine, QQuickItem* root) {
  root->setProperty("framed", true);
  ui::loadFonts(ui::Faces::all);
  preload(engine, "login/LoginScreen.qml");
  preload(engine, "shell/DesktopShell.qml");
}

}  // namespace

QQuickItem* putRoot(QQmlEngine& engine, QQuickWindow& window, AppModel& model) {
  fence(engine);
  AppModel::setInstance(&model);
  // Qt 6.4 does not look in the resource root by default.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData("import Kolv\nKolvApp {}\n", QUrl());
  QObject* made = component.create();
  auto* root = qobject_cast<QQuickItem*>(made);
  if (!root) {
    qCWarning(logUi).noquote() << "app: the root screen cannot be made:" << component.errorString();
    delete made;
    return nullptr;
  }
  root->setParent(window.contentItem());
  root->setParentItem(window.contentItem());
  // Queued: the signal may come from the render thread.
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, root, [&engine, root] { afterFirstFrame(engine, root); },
      Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  // The window is not shown yet, and with --hidden it stays behind the tray:
  // the root's lifecycle is read now, so such a start is paused from its
  // first moment and resumes only when the window shows.
  QMetaObject::invokeMethod(root, "lifecycle");
  return root;
}

AppModel& prepareApp(QQmlEngine& engine) {
  if (auto* made = engine.findChild<AppModel*>(QString(), Qt::FindDirectChildrenOnly)) return *made;
  fence(engine);
  // The one model of the run; it lives as long as the engine.
  auto* model = new AppModel(Clock::system(), {}, &engine);
  AppModel::setInstance(model);
  // Not awaited: its first steps read the stored consent from the
  // preferences without waiting on anything, so the first screen is known
  // now (the consent card, or the splash while the rest of the start goes
  // on) and the root makes only that one.
  unawaited(model->init(), logUi(), "start");
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  preload(engine, "root/KolvApp.qml");
  const bool asksConsent = model->consentRead && !model->consent && !model->startError;
  preload(engine, asksConsent ? "root/ConsentScreen.qml" : "root/Splash.qml");
  preload(engine, "shell/WindowBar.qml");
  return *model;
}

bool startApp(QQmlEngine& engine, QQuickWindow& window, const QStringList& arguments) {
  Q_UNUSED(arguments);
  return putRoot(engine, window, prepareApp(engine)) != nullptr;
}

}  // namespace kolv
