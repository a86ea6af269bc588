// The real kolv program's resident memory idling on the signed-in home page
// (the session in the keyring, the service double's account with one
// subscription and its location) beside the same program on its consent
// page, in turns, three rounds (KOLV_HOME_ROUNDS sets them); goal: the home
// page within 120 MiB. A private X server and D-Bus: run it as
// tests/host/session.sh build/bench/app_home_bench.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "account_double.h"
#include "bench_support.h"
#include "host_testing.h"
#include "kolv_run.h"
#include "test_keyring.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// What the program takes once its page is up: the idle time app_bench
// leaves the consent page, too.
constexpr auto kIdle = 3s;

bool writeConsent(const QString& dataHome) {
  const QString store = dataHome + "/KOLV/KOLV";
  QFile f(store + "/prefs.json");
  return QDir().mkpath(store) && f.open(QIODevice::WriteOnly) && f.write(R"({"consent":"2"})") > 0;
}

TEST(AppHome, Memory) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_TRUE(keyringWithSession("s-bench"));
  kolv::testing::ServiceDouble service;
  kolv::testing::AccountDouble account(service);
  const QString link = service.address(0) + "/sub/bench";
  account.addAccount("bench@example.org",
                     {{"account", QJsonObject{{"name", "Бенч"}, {"email", "bench@example.org"}}},
                      {"subs", QJsonArray{QJsonObject{{"uuid", "u-bench"}, {"name", ""}, {"status_text", "Активна"},
                                                      {"url", link}, {"ok", true}, {"days", 30}}}}},
                     {}, {}, "s-bench");
  account.link("bench", QJsonArray{kolv::testing::location("🇩🇪 Германия")});
  const QString signedHome = qEnvironmentVariable("XDG_DATA_HOME");
  ASSERT_TRUE(writeConsent(signedHome));

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KOLV_API_MIRRORS", service.addresses().join(','));
  env.insert("KOLV_TEST_CA", service.caPath());
  env.insert("KOLV_SOCKET", root + "/no-daemon.sock");
  env.insert("KOLV_DATA_ROOT", root);
  env.insert("KOLV_USERS_DIR", root + "/data-users");
  env.insert("KOLV_GSETTINGS", root + "/no-gsettings");
  env.insert("KOLV_CHECK_PAGES", service.address(0) + "/generate_204");

  const int rounds = qEnvironmentVariableIsEmpty("KOLV_HOME_ROUNDS") ? 3 : qEnvironmentVariableIntValue("KOLV_HOME_ROUNDS");
  const double loadBefore = kolvbench::loadAverage();
  std::vector<double> home, homePeak, consent;
  for (int round = 0; round < rounds; ++round) {
    {
      const int asked = account.count("/api/app/me");
      Kolv kolv({}, env);
      ASSERT_FALSE(windowOf(kolv.pid(), kLimit).isEmpty()) << kolv.output();
      // Signed in: the home page asked for the account and its locations.
      ASSERT_TRUE(waitUntil([&] { return account.count("/api/app/me") > asked; }, kLimit)) << kolv.output();
      waitUntil([] { return false; }, kIdle);
      home.push_back(double(kolvbench::rssKiB(pid_t(kolv.pid()))) / 1024);
      homePeak.push_back(double(kolvbench::statusKiB(pid_t(kolv.pid()), "VmHWM:")) / 1024);
    }
    {
      // A data folder with no consent in it: the consent page.
      QProcessEnvironment fresh = env;
      const QString data = root + "/fresh" + QString::number(round);
      ASSERT_TRUE(QDir().mkpath(data));
      fresh.insert("XDG_DATA_HOME", data);
      Kolv kolv({}, fresh);
      ASSERT_FALSE(windowOf(kolv.pid(), kLimit).isEmpty()) << kolv.output();
      waitUntil([] { return false; }, kIdle);
      consent.push_back(double(kolvbench::rssKiB(pid_t(kolv.pid()))) / 1024);
    }
    std::printf("round %d: signed-in home page %.1f MiB (peak %.1f), consent page %.1f MiB\n", round + 1, home.back(),
                homePeak.back(), consent.back());
  }
  std::printf("goal: the signed-in home page idling within 120 MiB resident, load %.0f to %.0f: home page %s MiB "
              "(peak %s), consent page %s MiB (min/median/max of %d)\n",
              loadBefore, kolvbench::loadAverage(), kolvbench::minMedianMax(home, "%.1f").c_str(),
              kolvbench::minMedianMax(homePeak, "%.1f").c_str(), kolvbench::minMedianMax(consent, "%.1f").c_str(),
              rounds);
}

}  // namespace
}  // namespace kolv::test
