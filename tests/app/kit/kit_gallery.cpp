// Writes kit-light.png and kit-dark.png of the kit's gallery into a folder.
// Run under a display (xvfb-run, QT_QPA_PLATFORM=xcb) for the Material look.
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cstdio>

#include "app/ui/appearance.h"

int main(int argc, char** argv) {
  qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kit_gallery <folder>\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!QDir().mkpath(out.path())) return 1;

  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  view.setResizeMode(QQuickView::SizeViewToRootObject);
  view.setSource(QUrl::fromLocalFile(QStringLiteral(KOLV_GALLERY)));
  if (view.status() != QQuickView::Ready) {
    for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return 1;
  }
  auto* look = view.engine()->singletonInstance<kolv::Appearance*>(
      qmlTypeId("Kolv", 1, 0, "Appearance"));
  if (!look) return 1;
  view.show();
  int failures = 0;
  for (const bool dark : {false, true}) {
    look->setDark(dark);
    look->setAnimations(false);  // a still hourglass, the same picture every run
    // Two frames, so bindings and images settle before the grab.
    for (int i = 0; i < 2; ++i) {
      QEventLoop loop;
      QObject::connect(&view, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
      QTimer::singleShot(2000, &loop, &QEventLoop::quit);
      view.update();
      loop.exec();
    }
    const QString file = out.filePath(dark ? "kit-dark.png" : "kit-light.png");
    if (!view.grabWindow().save(file)) ++failures;
    else std::printf("%s\n", qPrintable(file));
  }
  return failures ? 1 : 0;
}
