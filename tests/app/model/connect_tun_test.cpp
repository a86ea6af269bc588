// Connecting the whole computer from the model end to end: the real model,
// the service double and the real kolvd all run in the namespace lab's client
// namespace, whose only way out is the link to the location server; the
// check page and the page fetched sit behind that server.
//
// The lab is made by the test in the starting namespace, which then runs this
// program again inside the client namespace for the part that is the app.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <iostream>

#include "account_double.h"
#include "app/service/connectivity.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app_world.h"
#include "harness.h"
#include "kolvcore/tun_linux.h"
#include "tun_lab.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// The lab's folder, given to the run inside the lab.
constexpr char kLabDir[] = "KOLV_TEST_TUN_LAB";

QString labUrl(int port) {
  return QStringLiteral("http://%1:%2/").arg(QString::fromLatin1(tunlab::webAddr)).arg(port);
}

// The app's part, run inside the client namespace by the test below.
TEST(ConnectTunLab, Inside) {
  const QByteArray labDir = qgetenv(kLabDir);
  if (labDir.isEmpty())
    GTEST_SKIP() << "the app's part of ConnectTun.TheWholeComputerGoesThroughTheLocation; it runs there";
  const std::string accessLog = labDir.toStdString() + "/access.log";
  const std::string before = tunlab::snapshot();
  std::string why;
  ASSERT_EQ(tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why), "kolv-web 10.200.0.2\n") << why;

  AppWorld world;
  // The probe and check pages behind the location server, the check on a
  // port of its own so that its visit shows in the server's log.
  DesktopVpn::settings().pingUrl = labUrl(tunlab::webPort);
  connectivity::settings().pages = {labUrl(tunlab::slowPort)};
  connectivity::settings().usersDir.clear();

  QJsonObject location =
      QJsonDocument::fromJson(QByteArray::fromStdString(kolv::json::encode(tunlab::Lab::locationConfig()))).object();
  location.insert("remarks", QStringLiteral("🇩🇪 Германия"));
  const QString link = AppWorld::service().address(0) + "/sub/k1";
  const QJsonObject me{
      {"account", QJsonObject{{"name", "Аня"}, {"email", "a@example.org"}}},
      {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", ""}, {"status_text", "Активна"},
                                      {"url", link}, {"ok", true}, {"days", 30}, {"direct", true}}}}};
  testing::AccountDouble account(AppWorld::service());
  account.addAccount("a@example.org", me, {}, {}, "s-1");
  account.link("k1", QJsonArray{location});
  world.storeSecret("session", "s-1");
  world.storeText("consent", "2");

  AppModel& model = world.model();

  world.start();
  ASSERT_TRUE(world.waitReady());
  ASSERT_TRUE(waitUntil([&] { return model.subData != nullptr; }));
  ASSERT_FALSE(model.desktopProxy);

  QCoro::Task<> connecting = model.connectAsync();
  ASSERT_TRUE(world.untilTicking([&] { return model.vpnStatus.on(); })) << model.note.value_or("").toStdString();
  EXPECT_NE(if_nametoindex("KOLV"), 0u);
  // The model's own check passed, and it went by the location server.
  ASSERT_TRUE(world.untilTicking([&] { return AppWorld::events().contains("connect"); }));
  EXPECT_FALSE(AppWorld::events().contains("connect_fail"));
  EXPECT_FALSE(model.note.has_value()) << model.note->toStdString();
  EXPECT_TRUE(tunlab::awaitInFile(accessLog, "accepted tcp:198.51.100.10:83", 10000));
  // Any program's page comes from the far side of the location server.
  EXPECT_EQ(tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why), "kolv-web 198.51.100.10\n") << why;

  QCoro::Task<> disconnecting = model.disconnectAsync();
  ASSERT_TRUE(world.untilTicking([&] { return model.vpnStatus.state == QLatin1String("off"); }));
  EXPECT_FALSE(model.note.has_value()) << model.note->toStdString();
  EXPECT_TRUE(kolvcore::tun::leftovers().empty());
  EXPECT_EQ(if_nametoindex("KOLV"), 0u);
  EXPECT_EQ(tunlab::snapshot(), before);
  EXPECT_EQ(tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why), "kolv-web 10.200.0.2\n") << why;
}

TEST(ConnectTun, TheWholeComputerGoesThroughTheLocation) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces and the tunnel need root";
  tunlab::Lab lab;
  std::string why;
  // Namespaces, veths and nftables may each be missing here (a container,
  // a kernel without them): then there is no lab to test in.
  if (!lab.start(why)) GTEST_SKIP() << "the namespace lab cannot be made here: " << why;

  QProcess inside;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kLabDir, QString::fromStdString(lab.dir()));
  inside.setProcessEnvironment(env);
  inside.setProcessChannelMode(QProcess::MergedChannels);
  // ip netns exec gives the app and its daemon the namespace's own /sys and
  // resolver, as a computer with that network has.
  inside.start("ip", {"netns", "exec", QString::fromStdString(lab.clientName()),
                      QCoreApplication::applicationFilePath(), "--gtest_filter=ConnectTunLab.Inside"});
  ASSERT_TRUE(inside.waitForStarted());
  const bool finished = inside.waitForFinished(170000);
  const QByteArray said = inside.readAll();
  std::cout << said.toStdString() << std::flush;
  ASSERT_TRUE(finished) << "the app's part did not end";
  EXPECT_EQ(inside.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(inside.exitCode(), 0);
  EXPECT_TRUE(said.contains("[  PASSED  ] 1 test.")) << "the app's part did not run and pass";

  // With the app and its daemon gone, nothing of the tunnel stays either.
  tunlab::Enter in(lab.clientNs());
  ASSERT_TRUE(in.ok());
  EXPECT_TRUE(kolvcore::tun::leftovers().empty());
  EXPECT_EQ(if_nametoindex("KOLV"), 0u);
}

}  // namespace
}  // namespace kolv::test
