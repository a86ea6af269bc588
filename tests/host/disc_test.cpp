// The connect button's disc in the real kolv program, signed in from the
// keyring and showing the home page: the desktop's colour scheme changes
// from dark to light (a stand-in portal announces it) while the window is
// resized by the window manager, and the disc, drawn once into an image, is
// drawn again in the light colours, never left black. A private X server
// and D-Bus (session.sh); no daemon (the disc shows with the tunnel off).
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcessEnvironment>
#include <QScreen>

#include <algorithm>

#include "account_double.h"
#include "host_testing.h"
#include "kolv_run.h"
#include "launcher.h"
#include "portal_double.h"
#include "test_keyring.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");

// The longest run of near-black pixels along a row of the window: the
// black disc is 152 pixels across at most scales; no text or mark on the
// light home page runs past a few dozen.
int blackRun(const QImage& shot) {
  int longest = 0;
  for (int y = 0; y < shot.height(); ++y) {
    int run = 0;
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb c = shot.pixel(x, y);
      run = std::max({qRed(c), qGreen(c), qBlue(c)}) < 40 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

TEST(Disc, StaysLightAfterTheDesktopTurnsLightWhileTheWindowIsResized) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_TRUE(keyringWithSession("s-1"));
  kolv::testing::ServiceDouble service;
  kolv::testing::AccountDouble account(service);
  account.addAccount("olga@example.ru", {{"account", QJsonObject{{"email", "olga@example.ru"}}}, {"subs", QJsonArray{}}},
                     {}, {}, "s-1");
  const QString store = qEnvironmentVariable("XDG_DATA_HOME") + "/KOLV/KOLV";
  ASSERT_TRUE(QDir().mkpath(store));
  {
    QFile f(store + "/prefs.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"consent":"2"})");
  }
  PortalDouble portal;
  ASSERT_TRUE(portal.up()) << "the stand-in portal could not take its name";
  portal.set(kAppearance, "color-scheme", QVariant(1u));

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KOLV_API_MIRRORS", service.addresses().join(','));
  env.insert("KOLV_TEST_CA", service.caPath());
  env.insert("KOLV_SOCKET", root + "/no-daemon.sock");
  env.insert("KOLV_DATA_ROOT", root);
  env.insert("KOLV_USERS_DIR", root + "/data-users");
  env.insert("KOLV_GSETTINGS", root + "/no-gsettings");
  env.insert("KOLV_CHECK_PAGES", service.address(0) + "/generate_204");

  WindowManager wm;
  ASSERT_TRUE(wm.ready());
  Kolv kolv({}, env);
  const QString id = windowOf(kolv.pid(), kLimit);
  ASSERT_FALSE(id.isEmpty()) << kolv.output();
  const auto shot = [&] { return QGuiApplication::primaryScreen()->grabWindow(id.toULongLong()).toImage(); };
  // Signed in: the home page asked for the account.
  ASSERT_TRUE(waitUntil([&] { return account.count("/api/app/me") >= 1; }, kLimit)) << kolv.output();
  // Dark: the detector sees the dark page.
  ASSERT_TRUE(waitUntil([&] { return blackRun(shot()) > 300; }, kLimit)) << kolv.output();

  const auto resize = [&](int w, int h) {
    tool("xdotool", {"windowsize", id, QString::number(w), QString::number(h)});
  };
  int seen = 0;
  // Light, and still light once the colours' 350 ms change is over.
  const auto light = [&] {
    if (!waitUntil([&] { return (seen = blackRun(shot())) < 60; }, 10s)) return false;
    QElapsedTimer watched;
    watched.start();
    bool black = false;
    waitUntil([&] {
      black = (seen = blackRun(shot())) >= 60;
      return black || watched.elapsed() >= 1500;
    }, 10s);
    return !black;
  };
  const QList<QSize> sizes{{900, 640}, {1056, 740}, {896, 620}, {1200, 860}};
  for (int round = 0; round < sizes.size(); ++round) {
    SCOPED_TRACE(round);
    portal.set(kAppearance, "color-scheme", QVariant(1u));
    ASSERT_TRUE(waitUntil([&] { return blackRun(shot()) > 300; }, kLimit));
    // Light, and the window resized at once, then a drag of sizes.
    portal.set(kAppearance, "color-scheme", QVariant(0u));
    resize(sizes[round].width(), sizes[round].height());
    EXPECT_TRUE(light()) << "a black run of " << seen << " pixels";
    for (int step = 0; step < 10; ++step) resize(sizes[round].width() + 12 * step, sizes[round].height() + 9 * step);
    EXPECT_TRUE(light()) << "a black run of " << seen << " pixels";
    const QString dir = qEnvironmentVariable("KOLV_SHOT_DIR");
    if (!dir.isEmpty()) shot().save(QString("%1/disc-light-%2.png").arg(dir).arg(sizes[round].width()));
    if (HasFailure()) {
      shot().save(root + "/disc.png");
      break;
    }
  }
}

}  // namespace
}  // namespace kolv::test
