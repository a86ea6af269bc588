#include "host/host.h"
#include "app/service/log.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFontDatabase>
#include <QSGRendererInterface>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

#include "app/entry/main.h"
#include "app/link/spawn.h"
#include "app/ui/ui.h"
#include "host/instance.h"
#include "host/renderer.h"

namespace kolv::host {

Host::Host(StartOptions options, QStringList arguments, AppEntry entry, QObject* parent)
    : QObject(parent), options_(std::move(options)), arguments_(std::move(arguments)),
      ownApp_(!entry), entry_(entry ? std::move(entry) : AppEntry(kolv::startApp)), pending_(options_.link) {
  connect(&tray_, &Tray::clicked, this, [this] { window_->showAndActivate(); });
  connect(&tray_, &Tray::command, this, [this](const QString& word) {
    if (channel_) channel_->send(Channel::End::host, QStringLiteral("tray"), word);
  });
}

Host::~Host() {
  tray_.remove();
  // The application's items go before the engine that made them.
  window_.reset();
  engine_.reset();
  channel_.reset();
}

bool Host::start() {
  channel_ = std::make_unique<Channel>(kVpnChannel);
  channel_->setHandler(Channel::End::host,
                       [this](QString method, QVariant argument) { return call(std::move(method), std::move(argument)); });
  engine_ = std::make_unique<QQmlEngine>();
  // The application's screens load on the engine's thread meanwhile.
  if (ownApp_) kolv::prepareApp(*engine_);
  // The first screen's fonts go in before the window exists: a font added
  // later makes the window drop every font engine at its first frame and
  // lay out all its text again. The other weights go in after that frame.
  ui::loadFonts(ui::Faces::firstScreen);
  ui::openFaces();
  window_ = std::make_unique<HostWindow>();
  window_->place();
  connect(window_.get(), &QWindow::windowStateChanged, this, &Host::onStateChanged);
  connect(window_.get(), &HostWindow::closeRequested, this, &Host::onCloseRequested);
  if (!entry_(*engine_, *window_, arguments_)) return false;

  // The root screen is made before the window maps, so its first frame is
  // the application's and not an empty window.
  if (options_.hidden) {
    if (!Tray::available()) window_->minimise();
  } else {
    window_->show();
    if (options_.updated) {
      window_->raise();
      window_->requestActivate();
    }
  }
  return true;
}

void Host::handOver(const QByteArray& link) {
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decode(link);
  if (!text.isEmpty() && !decode.hasError()) {
    pending_ = text;
    if (channel_) channel_->send(Channel::End::host, QStringLiteral("link"));
  }
  options_.hidden = false;
  if (window_) window_->showAndActivate();
}

QCoro::Task<QVariant> Host::call(QString method, QVariant argument) {
  if (method == QLatin1String("takeLink")) {
    if (pending_.isEmpty()) co_return QVariant();
    co_return std::exchange(pending_, QString());
  }
  if (method == QLatin1String("tray")) {
    if (argument.typeId() == QMetaType::QVariantMap) tray_.apply(argument.toMap());
    co_return QVariant();
  }
  if (method == QLatin1String("showWindow")) {
    options_.hidden = false;
    window_->showAndActivate();
    co_return QVariant();
  }
  if (method == QLatin1String("quit")) {
    // Two turns later: the answer reaches the application first.
    QTimer::singleShot(0, this, [this] {
      QTimer::singleShot(0, this, [this] {
        tray_.remove();
        if (window_) window_->hide();
        emit quit();
      });
    });
    co_return QVariant();
  }
  if (method == QLatin1String("window")) {
    if (argument.typeId() != QMetaType::QString) co_return QVariant();
    co_return windowCommand(argument.toString());
  }
  throw Channel::notImplemented();
}

QVariant Host::windowCommand(const QString& command) {
  if (command == QLatin1String("zoomed")) return window_->maximised();
  if (command == QLatin1String("minimize")) {
    window_->minimise();
  } else if (command == QLatin1String("zoom")) {
    if (window_->maximised()) {
      window_->showNormal();
    } else {
      window_->showMaximized();
    }
  } else if (command == QLatin1String("close")) {
    QMetaObject::invokeMethod(window_.get(), &QWindow::close, Qt::QueuedConnection);
  }
  return QVariant();
}

void Host::onStateChanged() {
  if (window_->minimised()) return;
  const bool now = window_->maximised();
  if (now == maximised_) return;
  maximised_ = now;
  if (channel_) channel_->send(Channel::End::host, QStringLiteral("zoomed"), now);
}

bool Host::canHide() const { return tray_.shown() && Tray::available(); }

void Host::onCloseRequested() {
  if (canHide()) {
    window_->hide();
  } else {
    window_->minimise();
  }
}

namespace {

QtMessageHandler g_previous = nullptr;

// Qt ends the program when it cannot reach a display or a platform; the
// host's word for that is exit code 1.
void fatalIsExitOne(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
    _exit(1);
  }
  if (g_previous) g_previous(type, context, message);
}

}  // namespace

int run(int argc, char** argv) {
  const QStringList arguments = argumentList(argc, argv);
  const StartOptions options = startOptions(arguments);
  const Claim claim = claimInstance(instancePath(), options.link.toUtf8());
  if (claim.second) return 0;

  // Qt reads no options of ours: the whole list is the application's.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  g_previous = qInstallMessageHandler(fatalIsExitOne);
  QApplication app(qtArgc, qtArgv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("KOLV"));
  QApplication::setOrganizationName(QStringLiteral("KOLV"));
  QApplication::setDesktopFileName(QStringLiteral("kolv"));
  // The first screen's look asks the session bus at once. Connecting takes
  // a round trip, and where no bus is given it starts one first (tens of
  // milliseconds): done meanwhile on a pool thread, not in the first frame's way.
  QThreadPool::globalInstance()->start([] { QDBusConnection::sessionBus(); });
  // Likewise the system's font list (fontconfig reads its whole
  // configuration first), which the fonts wait for.
  QThreadPool::globalInstance()->start([] { QFontDatabase::families(); });
  QApplication::setWindowIcon(markIcon(true));

  // The screens are made for the Material style, which the application's
  // qtquickcontrols2.conf names; a desktop's own QT_QUICK_CONTROLS_STYLE
  // would come first, and Qt Quick Controls would load its plugins as well.
  // Said in the environment, which the controls read when they load (after
  // the first frame), so the host does not link them.
  // The programs it starts (the browser among them) keep the desktop's own.
  if (qEnvironmentVariableIsSet("QT_QUICK_CONTROLS_STYLE")) {
    kolv::giveBackToChildren("QT_QUICK_CONTROLS_STYLE", qgetenv("QT_QUICK_CONTROLS_STYLE"));
    qputenv("QT_QUICK_CONTROLS_STYLE", QByteArrayLiteral("Material"));
  }
  // Before the window: the backend cannot change once a window exists.
  chooseRenderer();
  Host host(options, arguments);
  std::unique_ptr<InstanceServer> server;
  if (claim.listener >= 0) {
    server = std::make_unique<InstanceServer>(claim.listener);
    QObject::connect(server.get(), &InstanceServer::handedOver, &host, &Host::handOver);
  }
  if (!host.start()) return 1;
  QObject::connect(
      &host.window(), &QQuickWindow::sceneGraphInitialized, &app,
      [&host] {
        const bool software =
            host.window().rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
        qCDebug(logHost).noquote() << "host: the window draws" << (software ? "in software" : "with OpenGL");
      },
      Qt::SingleShotConnection);
  QObject::connect(&host.window(), &QQuickWindow::sceneGraphError, &app,
                   [](QQuickWindow::SceneGraphError, const QString& message) {
                     std::fprintf(stderr, "%s\n", qPrintable(message));
                     QCoreApplication::exit(1);
                   });
  QObject::connect(&host, &Host::quit, &app, [] { QCoreApplication::exit(0); });
  const int code = app.exec();
  qInstallMessageHandler(g_previous);
  return code;
}

}  // namespace kolv::host
