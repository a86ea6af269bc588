// The account page of an account with 50 sessions and 20 passkeys beside one
// with 1 and 1, in the same run: from the moment its data arrives (the page's
// request object says so) until the first frame drawn after it. Goal: within
// 1.5x. The page lists the passkeys; the sessions only come with the data, as
// the page ends the others with one row. Run under a display (xvfb-run) with
// the xcb platform; prints one line.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "account_double.h"
#include "bench_support.h"
#include "app/model/model.h"
#include "app/service/connectivity.h"
#include "app/ui/account_page.h"
#include "harness.h"
#include "screen.h"
#include "support.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

QJsonObject me(const QString& email, const QString& link) {
  return {{"account", QJsonObject{{"name", "Бенч"}, {"email", email}, {"balance", 100}}},
          {"subs", QJsonArray{QJsonObject{{"uuid", "u-" + email}, {"name", ""}, {"status_text", "Активна"},
                                          {"url", link}, {"ok", true}, {"days", 30}}}}};
}

// An account with that many sessions (this device's first) and passkeys.
void feed(const QString& email, const QString& link, int sessions,
          int passkeys) {
  for (int i = sessions - 1; i >= 0; --i)
    AppWorld::service().control("POST", "/account/add",
                                {{"email", email}, {"me", me(email, link)},
                                 {"session", QStringLiteral("s-%1-%2").arg(email.left(2)).arg(i)}});
  QJsonArray keys;
  for (int i = 0; i < passkeys; ++i)
    keys.append(QJsonObject{{"id", i + 1}, {"name", QStringLiteral("Ноутбук %1").arg(i + 1)},
                            {"created", 1'767'225'600 + i * 86'400}, {"used", 1'767'312'000 + i * 86'400}});
  AppWorld::service().control("POST", "/profile/set", {{"email", email}, {"passkeys", keys}});
}

}  // namespace

TEST(AccountPageBench, ManySessionsAndPasskeys) {
  enginetest::HttpServer page(204);
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
  AppWorld::service().control("POST", "/profile/clear", {});
  kolv::testing::AccountDouble account(AppWorld::service());
  const QString link = AppWorld::service().address(0) + "/sub/bench";
  account.link("bench", QJsonArray{kolv::testing::location("🇩🇪 Германия")});
  feed("large@example.org", link, 50, 20);
  feed("small@example.org", link, 1, 1);

  // One world per account: the page opened from the section's head card.
  auto run = [&](const QString& email, const QString& session) {
    std::vector<double> out;
    AppWorld world;
    world.storeSecret("session", session);
    world.storeText("consent", "2");
    Screen screen(world, QSize(1100, 760));
    world.start();
    if (!screen.waitFor("Аккаунт", 30s) || !screen.click("Аккаунт") || !screen.waitFor(email, 30s)) {
      std::fprintf(stderr, "no account section for %s\n", qPrintable(email));
      return out;
    }
    for (int round = 0; round < 9; ++round) {
      if (!screen.click(email)) break;
      AccountPage* data = nullptr;
      for (AccountPage* p : screen.window().contentItem()->findChildren<AccountPage*>()) data = p;
      if (!data) {
        std::fprintf(stderr, "no account page\n");
        break;
      }
      // The first frame swapped after a sync that began once the data was in.
      std::atomic<qint64> arrived{-1}, drawn{-1};
      std::atomic<bool> synced{false};
      QElapsedTimer clock;
      clock.start();
      auto c1 = QObject::connect(data, &AccountPage::changed, [&] {
        if (arrived < 0 && data->account()) arrived = clock.nsecsElapsed();
      });
      auto c2 = QObject::connect(&screen.window(), &QQuickWindow::beforeSynchronizing, &screen.window(), [&] {
        if (arrived >= 0) synced = true;
      }, Qt::DirectConnection);
      auto c3 = QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, &screen.window(), [&] {
        if (synced && drawn < 0) drawn = clock.nsecsElapsed();
      }, Qt::DirectConnection);
      const bool ok = waitUntil([&] { return drawn >= 0; }, 30s) && screen.shows("Ноутбук 1");
      QObject::disconnect(c1);
      QObject::disconnect(c2);
      QObject::disconnect(c3);
      if (!ok) {
        std::fprintf(stderr, "no frame with the data (%lld, %lld)\n", qint64(arrived), qint64(drawn));
        break;
      }
      out.push_back((drawn - arrived) / 1e6);
      screen.key(Qt::Key_Escape);
      waitUntil([&] { return !screen.shows("Способы входа"); }, 10s);
    }
    return out;
  };
  const std::vector<double> large = run("large@example.org", "s-la-0");
  const std::vector<double> small = run("small@example.org", "s-sm-0");
  ASSERT_EQ(large.size(), 9u);
  ASSERT_EQ(small.size(), 9u);
  const double l = kolvbench::median(large), s = kolvbench::median(small);
  std::printf("account page, data in to its first frame: 50 sessions and 20 passkeys %.1f ms, "
              "1 and 1 %.1f ms, ratio %.2f (goal 1.5)\n",
              l, s, l / s);
}
