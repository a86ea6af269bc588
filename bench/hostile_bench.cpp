// The whole app (the real model and its window, signed in, the home page on
// screen) while a person enters a subscription link whose server never ends
// its list: the peak resident memory during the refusal beside the idle
// memory just before it, over several rounds, read back from the kernel.
// The window draws with the renderer the host would choose on this machine.
// Run under a display (xvfb-run) with the xcb platform; prints one line.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

#include "bench_world.h"
#include "app/model/model.h"
#include "app/records/subscription.h"
#include "harness.h"
#include "host/renderer.h"
#include "hostile.h"
#include "screen.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

QJsonObject location(const QString& remarks) {
  return {{"remarks", remarks},
          {"outbounds", QJsonArray{QJsonObject{{"tag", "proxy"}, {"protocol", "freedom"}},
                                   QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}}}}};
}

}  // namespace

// Not a test: it only prints (the harness brings the event loop and the folders).
TEST(HostileBench, EndlessServerList) {
  kolv::host::chooseRenderer();
  kolv::testing::HostileServer hostile;
  QTemporaryDir caDir;
  const QString doubleCa = AppWorld::service().caPath();
  qputenv("KOLV_TEST_CA", kolv::testing::joinedCa(caDir.path(), {doubleCa, hostile.caPath()}).toUtf8());

  AppWorld world;
  Screen screen(world, QSize(1100, 760));
  QJsonArray locations;
  for (int i = 0; i < 50; ++i) locations.append(location(QStringLiteral("🇩🇪 Германия %1").arg(i)));
  kolvbench::signIn(world, kolvbench::benchLink(), locations);
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN", 30s));
  ASSERT_TRUE(waitUntil([&] { return !world.model().refreshing && world.model().subData; }, 30s));

  long idleMax = 0, peakMax = 0;
  double worst = 0;
  const QString endless = hostile.https("/endless/sub/bench");
  for (int round = 0; round < 5; ++round) {
    // Idle: settled, with a frame drawn.
    screen.shot("idle");
    QCoreApplication::processEvents();
    const long idle = kolv::testing::residentKiB();
    if (!kolv::testing::resetPeak()) GTEST_SKIP() << "the kernel keeps no fresh peak here";
    const std::optional<QString> message = await(world.model().useLink(endless));
    const long peak = kolv::testing::peakKiB();
    ASSERT_EQ(message.value_or("none"), "По этой ссылке нет подписки KOLV");
    idleMax = std::max(idleMax, idle);
    peakMax = std::max(peakMax, peak);
    worst = std::max(worst, double(peak) / double(idle));
  }
  std::printf(
      "refusing an endless server list (bound %lld MiB), 5 rounds: idle %.1f MiB, peak %.1f MiB, "
      "worst ratio %.2f (goal 1.5)\n",
      static_cast<long long>(kolv::subscription::kMaxListBytes >> 20), idleMax / 1024.0,
      peakMax / 1024.0, worst);
}
