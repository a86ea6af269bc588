#include "harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <memory>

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
  QTemporaryDir root;
  kolv::test::g_root = &root;
  const QString r = root.path();
  for (const char* d : {"home", "data", "config", "cache", "runtime"}) QDir(r).mkpath(d);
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
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  QCoreApplication::setOrganizationName("KOLV");
  QCoreApplication::setApplicationName("KOLV");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
