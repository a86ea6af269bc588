// Which renderer the real kolv program draws with: Qt Quick's software
// renderer where OpenGL is only a software rasteriser (as on this X server,
// which has no graphics hardware), OpenGL when Qt's settings ask for it; in
// each the consent screen comes up as its rounded card, seen from outside
// through the X server.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>

#include "host/renderer.h"
#include "host_testing.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// The real program builds its whole root screen; the machine may be busy.
constexpr auto kLimit = 45s;

TEST(RendererChoice, SoftwareRasterisersByTheirOpenGLNames) {
  const struct {
    const char* name;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa swrast", true},
      {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", true},
      {"LLVMPIPE", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      // Hardware whose shader compiler is LLVM is still hardware.
      {"AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
      {"virgl (Mesa Intel(R) Xe Graphics)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::isSoftwareGl(QString::fromLatin1(c.name)), c.software) << c.name;
}

struct Path {
  const char* test;
  const char* variable;  // of Qt's own, or none
  const char* value;
  const char* draws;     // the host's word for what its window draws with
};

void PrintTo(const Path& path, std::ostream* os) { *os << path.test; }

class Paths : public ::testing::TestWithParam<Path> {};

// The colour at a point of the window's picture, as 0xRRGGBB.
QRgb at(const QImage& shot, int x, int y) { return shot.pixel(x, y) & 0xFFFFFF; }

// The program's environment in the sandbox at root, the renderer left to it.
QProcessEnvironment programEnvironment(const QString& root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("QT_QUICK_BACKEND");
  env.remove("QSG_RHI_BACKEND");
  // No daemon and no service: nothing of the machine's is touched, and the
  // consent screen needs neither.
  env.insert("KOLV_SOCKET", root + "/no-daemon.sock");
  env.insert("KOLV_DATA_ROOT", root);
  env.insert("KOLV_USERS_DIR", root + "/data-users");
  env.insert("KOLV_GSETTINGS", root + "/no-gsettings");
  env.insert("KOLV_API_MIRRORS", "https://127.0.0.1:9");
  // The host's traces, which these tests read, are debug lines: asked for.
  env.insert("QT_LOGGING_RULES", "kolv.host.debug=true");
  return env;
}

// Starts the program with env, its output merged, and reads that output into
// out until it holds text or the program has ended: true when it holds text.
bool startUntil(QProcess& kolv, const QProcessEnvironment& env, const QString& text, QString& out) {
  kolv.setProcessEnvironment(env);
  kolv.setProcessChannelMode(QProcess::MergedChannels);
  kolv.start(QStringLiteral(KOLV_PROGRAM), {});
  if (!kolv.waitForStarted()) return false;
  return waitUntil([&] {
    out += QString::fromUtf8(kolv.readAll());
    return out.contains(text) || kolv.state() == QProcess::NotRunning;
  }, kLimit) && out.contains(text);
}

TEST_P(Paths, TheProgramStartsAndShowsTheRoundedConsentCard) {
  const Path& path = GetParam();
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  QProcessEnvironment env = programEnvironment(root);
  if (path.variable) env.insert(path.variable, path.value);

  QProcess kolv;
  QString out;
  EXPECT_TRUE(startUntil(kolv, env, QStringLiteral("host: the window draws ") + path.draws, out)) << out;

  const QString id = windowOf(kolv.processId(), kLimit);
  ASSERT_FALSE(id.isEmpty()) << out;

  // The card of at most 520 wide, 44 below the top and 28 above the bottom,
  // centred in the 1,056 × 740 window, on the third tone; its corners are
  // rounded with a radius of 24: a point 3 pixels in from the corner lies
  // outside the curve, one 12 in lies inside.
  const int left = (1056 - 520) / 2, top = 44, right = left + 520 - 1, bottom = 740 - 28 - 1;
  const QRgb third = 0xE9E9ED, page = 0xF5F5F7;
  QImage shot;
  const bool card = waitUntil([&] {
    shot = QGuiApplication::primaryScreen()->grabWindow(id.toULongLong()).toImage();
    return shot.width() == 1056 && shot.height() == 740 && at(shot, 4, 200) == third &&
           at(shot, left + 12, top + 12) == page;
  }, kLimit);
  const QString where = root + "/consent-" + path.test + ".png";
  shot.save(where);
  ASSERT_TRUE(card) << "picture in " << where << "\n" << out;
  for (const QPoint corner : {QPoint(left, top), QPoint(right, top), QPoint(right, bottom), QPoint(left, bottom)}) {
    const int dx = corner.x() == left ? 1 : -1, dy = corner.y() == top ? 1 : -1;
    EXPECT_EQ(at(shot, corner.x() + 3 * dx, corner.y() + 3 * dy), third) << corner.x() << "," << corner.y();
    EXPECT_EQ(at(shot, corner.x() + 12 * dx, corner.y() + 12 * dy), page) << corner.x() << "," << corner.y();
    // The straight edges stay straight next to the curve.
    EXPECT_EQ(at(shot, corner.x() + 40 * dx, corner.y() + 1 * dy), page) << corner.x() << "," << corner.y();
    EXPECT_EQ(at(shot, corner.x() - 2 * dx, corner.y() + 40 * dy), third) << corner.x() << "," << corner.y();
  }
  EXPECT_TRUE(out.contains(path.variable ? "host: the renderer is the one Qt's settings ask for"
                                         : "host: drawing in software; OpenGL here:"))
      << out;
  kolv.kill();
  kolv.waitForFinished();
}

// The screens are made for the Material style: the program's controls are
// Material ones whether the desktop names no style for Qt Quick or another
// one. They load only once the window draws: its first frame needs none.
TEST(Style, TheControlsAreMaterialWhateverTheDesktopNames) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  for (const QString& named : {QString(), QStringLiteral("Fusion")}) {
    SCOPED_TRACE(named.toStdString());
    QProcessEnvironment env = programEnvironment(root);
    env.remove("QT_QUICK_CONTROLS_STYLE");
    if (!named.isEmpty()) env.insert("QT_QUICK_CONTROLS_STYLE", named);
    env.insert("QML_IMPORT_TRACE", "1");
    QProcess kolv;
    QString out;
    // Every style falls back on the basic one, read after its own.
    const bool loaded = startUntil(kolv, env, QStringLiteral("QtQuick/Controls/Basic/qmldir"), out);
    kolv.kill();
    kolv.waitForFinished();
    out += QString::fromUtf8(kolv.readAll());
    ASSERT_TRUE(loaded) << out.right(4000).toStdString();
    EXPECT_TRUE(out.contains("QtQuick/Controls/Material/qmldir"));
    EXPECT_FALSE(out.contains("QtQuick/Controls/Fusion"));
    const qsizetype draws = out.indexOf("host: the window draws"), controls = out.indexOf("QtQuick/Controls/qmldir");
    EXPECT_GE(draws, 0);
    EXPECT_LT(draws, controls);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Renderers, Paths,
    ::testing::Values(
        // No graphics hardware on this X server: the host's own choice.
        Path{"chosen", nullptr, nullptr, "in software"},
        // Qt's settings force either way: OpenGL (here on llvmpipe) ...
        Path{"opengl", "QSG_RHI_BACKEND", "opengl", "with OpenGL"},
        // ... or software.
        Path{"software", "QT_QUICK_BACKEND", "software", "in software"}),
    [](const ::testing::TestParamInfo<Path>& info) { return std::string(info.param.test); });

}  // namespace
}  // namespace kolv::test
