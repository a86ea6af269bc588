// Qt Quick Test of the UI kit, with the Kolv module from the app library.
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>

#include "app/ui/ui.h"

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Uses the library, so the linker keeps it and its QML module.
    kolv::ui::loadFonts();
  }
};

int main(int argc, char** argv) {
  // A private runtime folder, so nothing lands in the shared one.
  QTemporaryDir runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  Setup setup;
  return quick_test_main_with_setup(argc, argv, "kit", nullptr, &setup);
}

#include "kit_test.moc"
