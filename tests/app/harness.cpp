#include "harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace kolv::test {

namespace {
QTemporaryDir* g_root = nullptr;
}

QString sandboxRoot() { return g_root ? g_root->path() : QString(); }

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

}  // namespace kolv::test

int main(int argc, char** argv) {
  // Headless and private: no display, no access to the real person's files.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                  : qgetenv("QT_QPA_PLATFORM"));
  qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
  // Screens look the same on every machine: light theme, 96 dpi, no scaling.
  for (const auto& [name, value] : {std::pair{"QT_QUICK_CONTROLS_MATERIAL_THEME", "Light"},
                                    std::pair{"QT_FONT_DPI", "96"},
                                    std::pair{"QT_ENABLE_HIGHDPI_SCALING", "0"}}) {
    if (qgetenv(name).isEmpty()) qputenv(name, value);
  }
  QTemporaryDir root;
  kolv::test::g_root = &root;
  const QString r = root.path();
  for (const char* d : {"home", "data", "config", "cache", "runtime", "tmp"}) QDir(r).mkpath(d);
  // Temporary folders of the run (a process-wide service double's too) go
  // with the root, not into the shared one.
  qputenv("TMPDIR", (r + "/tmp").toUtf8());
  qputenv("HOME", (r + "/home").toUtf8());
  qputenv("XDG_DATA_HOME", (r + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (r + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (r + "/cache").toUtf8());
  QFile::setPermissions(r + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
  qputenv("XDG_RUNTIME_DIR", (r + "/runtime").toUtf8());
  QStandardPaths::setTestModeEnabled(false);

  std::unique_ptr<QCoreApplication> app;
  if (!qgetenv("KOLV_TEST_GUI").isEmpty()) {
    app = std::make_unique<QGuiApplication>(argc, argv);
    // A fixed font, so text metrics do not follow the machine's defaults.
    QFont font("Inter");
    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    QGuiApplication::setFont(font);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  QCoreApplication::setOrganizationName("KOLV");
  QCoreApplication::setApplicationName("KOLV");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
