// Whole-computer mode on a computer where the daemon cannot make its device,
// as a person meets it: the real kolvd, started without the network right or
// on a system without a TUN device, refuses the start and the home page says
// why in the person's words. The daemon runs in a network namespace of its
// own, so nothing it does reaches this computer's network.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <unistd.h>

#include "account_double.h"
#include "app/service/connectivity.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"
#include "support.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// Runs a prefix with a probe after it; its output, or none when it failed.
std::optional<QString> probe(QStringList command) {
  QProcess p;
  p.start(command.takeFirst(), command);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(p.readAllStandardOutput());
}

// CAP_NET_ADMIN (bit 12) in the CapEff line of a /proc status.
bool netAdmin(const QString& status) {
  for (const QString& line : status.split('\n'))
    if (line.startsWith("CapEff:")) return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> 12) & 1;
  return true;
}

const QString kRights =
    "Режиму «Весь компьютер» нужна служба KOLV с правами администратора. Выберите «Системный прокси» в настройках или "
    "запустите службу KOLV от имени администратора.";
const QString kNoTun = "В системе нет устройства TUN для режима «Весь компьютер». Выберите «Системный прокси» в настройках.";

struct Case {
  const char* name;
  QStringList prefix;  // before kolvd's own command line
  QString shown;
};

// The daemon in a network namespace of its own: without the network right,
// or with /dev/net hidden under an empty folder.
std::vector<Case> cases() {
  const QStringList alone = {"unshare", "--net", "--mount", "--"};
  return {
      {"rights", alone + QStringList{"setpriv", "--bounding-set", "-net_admin", "--inh-caps", "-net_admin", "--"}, kRights},
      {"no-tun", alone + QStringList{"sh", "-c", "mount -t tmpfs tmpfs /dev/net && exec \"$0\" \"$@\""}, kNoTun},
  };
}

class TunFault : public ::testing::TestWithParam<int> {};

TEST_P(TunFault, WholeComputerModeSaysWhyTheDeviceCannotBeMade) {
  const Case c = cases()[size_t(GetParam())];
  if (::geteuid() != 0) GTEST_SKIP() << "a daemon in a namespace of its own needs root; run as root to see it";
  // Only when the prefix does what it says: the daemon must never bring a
  // tunnel up on this computer.
  const std::optional<QString> status = probe(c.prefix + QStringList{"cat", "/proc/self/status"});
  if (!status) GTEST_SKIP() << "namespaces cannot be made here";
  if (QString(c.name) == "rights") {
    ASSERT_FALSE(netAdmin(*status));
  } else {
    ASSERT_FALSE(probe(c.prefix + QStringList{"test", "-e", "/dev/net/tun"}));
  }

  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:1/")};
  AppWorld world(AppWorld::Options{.daemon = true, .daemonPrefix = c.prefix});
  const QString link = AppWorld::service().address(0) + "/sub/k1";
  testing::AccountDouble account(AppWorld::service());
  account.addAccount("a@example.org",
                     QJsonObject{{"account", QJsonObject{{"name", "аня"}, {"email", "a@example.org"}}},
                                 {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", ""}, {"status_text", "Активна"},
                                                                 {"url", link}, {"ok", true}, {"days", 12}}}}},
                     {}, {}, "s-1");
  // A configuration the engine takes; its server never answers.
  const enginetest::DeadPort dead;
  const QJsonObject outbound =
      QJsonDocument::fromJson(QByteArray::fromStdString(enginetest::vmessOutbound("proxy", dead))).object();
  account.link("k1", QJsonArray{QJsonObject{{"remarks", "🇩🇪 Германия"}, {"outbounds", QJsonArray{outbound}}}});
  world.storeSecret("session", "s-1");
  world.storeText("consent", "2");
  Screen screen(world, QSize(896, 620));
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  ASSERT_FALSE(world.model().desktopProxy);
  ASSERT_TRUE(screen.tap("Подключить VPN"));
  ASSERT_TRUE(screen.waitFor(c.shown, 60s)) << world.model().note.value_or("no note").toStdString();
  EXPECT_FALSE(screen.shows("Драйвер VPN в Windows не запустился, так бывает после обновления. "
                            "Перезагрузите компьютер. До перезагрузки работает режим «Системный прокси»."));
  // The start's answer and the daemon's "off" come on two links, either first.
  EXPECT_TRUE(waitUntil([&] { return world.model().vpnStatus.state == "off"; }, 30s))
      << world.model().vpnStatus.state.toStdString();
  EXPECT_TRUE(screen.shot(QStringLiteral("home-tun-%1-light").arg(c.name)));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot(QStringLiteral("home-tun-%1-dark").arg(c.name)));
  screen.setTextScale(1.5);
  EXPECT_TRUE(screen.shot(QStringLiteral("home-tun-%1-dark-1.5").arg(c.name)));
}

INSTANTIATE_TEST_SUITE_P(Causes, TunFault, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == 0 ? "NoRight" : "NoTunDevice");
                         });

}  // namespace
}  // namespace kolv::test
