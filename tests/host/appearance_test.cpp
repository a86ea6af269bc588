// The desktop's colour scheme and text size, changed while the real kolv
// program runs: a stand-in portal on the test's private session bus
// announces each change, and the window, seen from outside through the X
// server, follows it.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>

#include <algorithm>

#include "host_testing.h"
#include "portal_double.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 45s;
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kGnome = QStringLiteral("org.gnome.desktop.interface");

QRgb at(const QImage& shot, int x, int y) { return shot.pixel(x, y) & 0xFFFFFF; }

// The consent card, centred in the 1,056 × 740 window, 44 below the top and
// 28 above the bottom, with its yellow button: the width its dark label
// takes across the button grows with the text size.
constexpr int kLeft = (1056 - 520) / 2, kTop = 44, kRight = kLeft + 520 - 1, kBottom = 740 - 28 - 1;
bool yellow(QRgb c) { return qRed(c) > 200 && qGreen(c) > 150 && qBlue(c) < 100; }
int labelWidth(const QImage& shot) {
  int first = -1, last = -1;
  for (int y = kTop; y <= kBottom; ++y) {
    if (!yellow(at(shot, kLeft + 30, y))) continue;
    for (int x = kLeft + 30; x < kRight - 30; ++x)
      if (qGray(at(shot, x, y)) < 100) {
        if (first < 0 || x < first) first = x;
        last = std::max(last, x);
      }
  }
  return first < 0 ? 0 : last - first + 1;
}

TEST(Appearance, TheRunningProgramFollowsTheDesktopsSchemeAndTextSize) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  PortalDouble portal;
  ASSERT_TRUE(portal.up()) << "the stand-in portal could not take its name";
  portal.set(kAppearance, "color-scheme", QVariant(0u));
  portal.set(kGnome, "text-scaling-factor", QVariant(1.0));

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // No daemon and no service: the consent screen needs neither.
  env.insert("KOLV_SOCKET", root + "/no-daemon.sock");
  env.insert("KOLV_DATA_ROOT", root);
  env.insert("KOLV_USERS_DIR", root + "/data-users");
  env.insert("KOLV_GSETTINGS", root + "/no-gsettings");
  env.insert("KOLV_API_MIRRORS", "https://127.0.0.1:9");
  QProcess kolv;
  kolv.setProcessEnvironment(env);
  kolv.setProcessChannelMode(QProcess::MergedChannels);
  kolv.start(QStringLiteral(KOLV_PROGRAM), {});
  ASSERT_TRUE(kolv.waitForStarted());
  const auto output = [&] { return QString::fromUtf8(kolv.readAll()); };

  const QString id = windowOf(kolv.processId(), kLimit);
  ASSERT_FALSE(id.isEmpty()) << output();
  QImage shot;
  const auto shows = [&](QRgb backdrop, const std::function<bool()>& also = [] { return true; }) {
    return waitUntil([&] {
      shot = QGuiApplication::primaryScreen()->grabWindow(id.toULongLong()).toImage();
      return shot.width() == 1056 && shot.height() == 740 && at(shot, 4, 200) == backdrop && also();
    }, kLimit);
  };
  const auto keep = [&](const char* name) {
    const QString dir = qEnvironmentVariable("KOLV_SHOT_DIR", root);
    const QString where = dir + "/appearance-" + name + ".png";
    shot.save(where);
    return where;
  };

  // Light, as the portal said when the program read it.
  ASSERT_TRUE(shows(0xE9E9ED)) << keep("light") << "\n" << output();
  ASSERT_TRUE(waitUntil([&] { return portal.reads() >= 2; }, kLimit));
  const int label = labelWidth(shot);
  ASSERT_GT(label, 50) << keep("light");
  keep("light");

  // Dark, announced while the program runs.
  portal.set(kAppearance, "color-scheme", QVariant(1u));
  EXPECT_TRUE(shows(0x161618)) << keep("dark") << "\n" << output();
  keep("dark");

  // Larger text, announced too: the button's label is half as wide again.
  portal.set(kGnome, "text-scaling-factor", QVariant(1.5));
  EXPECT_TRUE(shows(0x161618, [&] { return labelWidth(shot) > label * 13 / 10; }))
      << keep("larger") << " label " << labelWidth(shot) << " wide against " << label << "\n"
      << output();

  kolv.kill();
  kolv.waitForFinished();
}

}  // namespace
}  // namespace kolv::test
