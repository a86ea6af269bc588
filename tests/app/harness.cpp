#include "harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

namespace kolv::test {

bool processPerTest = false;

namespace {
QTemporaryDir* g_root = nullptr;
QProcessEnvironment* g_start = nullptr;

constexpr char kChild[] = "KOLV_TEST_ONE_PROCESS";

// How often a wait looks at its condition when no event wakes it.
constexpr std::chrono::milliseconds kWaitStep{20};

// The full names of the tests the filter selects, as the program lists them.
std::optional<QStringList> selectedTests(const QString& program, const QString& filter) {
  QProcess list;
  list.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  list.start(program, {"--gtest_list_tests", "--gtest_filter=" + filter});
  if (!list.waitForFinished(-1) || list.exitStatus() != QProcess::NormalExit ||
      list.exitCode() != 0)
    return std::nullopt;
  QStringList names;
  QString suite;
  for (QString line : QString::fromUtf8(list.readAllStandardOutput()).split('\n')) {
    // A parameter's or type's note follows "  #".
    if (const qsizetype note = line.indexOf("  #"); note >= 0) line.truncate(note);
    if (line.trimmed().isEmpty()) continue;
    if (!line.startsWith(' ')) {
      suite = line.trimmed();
    } else {
      names << suite + line.trimmed();
    }
  }
  return names;
}

// Each selected test in a child process; fails when any child does.
int runEachAlone(const QString& program, const QStringList& names) {
  QStringList failed;
  for (const QString& name : names) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(program, {"--gtest_filter=" + name});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0)
      failed << name;
  }
  std::printf("[==========] %lld tests, each in a process of its own.\n",
              static_cast<long long>(names.size()));
  for (const QString& name : failed) std::printf("[  FAILED  ] %s\n", qPrintable(name));
  std::fflush(stdout);
  return failed.isEmpty() ? 0 : 1;
}
}  // namespace

QString sandboxRoot() { return g_root ? g_root->path() : QString(); }

QProcessEnvironment startEnvironment() { return g_start ? *g_start : QProcessEnvironment(); }

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  // The loop sleeps until an event comes; the tick is one, so a condition
  // that no event announces (a file, another process) is still looked at
  // every step. processEvents with a time limit ignores WaitForMoreEvents
  // and returns at once: alone, the wait would spin a core. After the sleep
  // it takes what else is pending (up to a step), so the condition is
  // looked at once the work an event started has settled, as before.
  QTimer tick;
  tick.setTimerType(Qt::CoarseTimer);
  tick.start(kWaitStep);
  while (!pred()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents, int(kWaitStep.count()));
  }
  return true;
}

}  // namespace kolv::test

int main(int argc, char** argv) {
  static QProcessEnvironment start = QProcessEnvironment::systemEnvironment();
  kolv::test::g_start = &start;
  // Headless and private: no display, no access to the real person's files.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                  : qgetenv("QT_QPA_PLATFORM"));
  qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
  // The app's debug lines too, which tests read as the log a developer asks for.
  if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES")) QLoggingCategory::setFilterRules(QStringLiteral("kolv.*.debug=true"));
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
  // Fontconfig writes a missing cache into the first of its folders it may
  // write, the system's own for root: ours comes first (display.sh sets one).
  if (qEnvironmentVariableIsEmpty("FONTCONFIG_FILE")) {
    QFile conf(r + "/fonts.conf");
    if (conf.open(QIODevice::WriteOnly)) {
      conf.write("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                 "<fontconfig>\n  <cachedir>" + (r + "/cache/fontconfig").toHtmlEscaped().toUtf8() +
                 "</cachedir>\n  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n</fontconfig>\n");
      conf.close();
      qputenv("FONTCONFIG_FILE", conf.fileName().toUtf8());
    }
  }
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
  if (kolv::test::processPerTest && !GTEST_FLAG_GET(list_tests) &&
      qEnvironmentVariableIsEmpty(kolv::test::kChild)) {
    qputenv(kolv::test::kChild, "1");
    const QString program = QCoreApplication::applicationFilePath();
    const std::optional<QStringList> names =
        kolv::test::selectedTests(program, QString::fromStdString(GTEST_FLAG_GET(filter)));
    if (!names) return 1;
    // One selected test runs here, as ctest runs each.
    if (names->size() > 1) return kolv::test::runEachAlone(program, *names);
  }
  const int result = RUN_ALL_TESTS();
  // Work a test left in flight (a request on Qt's network thread) must not
  // meet the teardown of Qt's and the TLS library's globals at exit, which
  // crashed now and then on a busy machine: the verdict is in, so the
  // process ends here, with its folders removed first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  root.remove();
  std::_Exit(result);
}
