// The pages that show lists the service fills, each with 5,000 entries in
// every such list beside the same page with 50, side by side in one run:
// from the page's opening to the first frame drawn with its data, its
// request and the app's decoding of the reply included (goal: within 2x),
// and the process's resident memory then and at its peak (goal: within
// 1.5x). Each page and size runs in a process of its own, so one run's
// memory is not another's, in the renderer the host would choose here; the
// sizes take turns, so a drift of the machine's load falls on both. ListsBench.Scale runs the long lists at
// their scale sizes (a 10,000-operation history, a 5,000-message thread,
// 1,000 news) beside a half and a tenth of each, with the process's CPU time
// beside the wall time. Run under a display (xvfb-run or tests/display.sh)
// with the xcb platform; prints one goal line per page.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QQuickItem>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account_double.h"
#include "app/model/model.h"
#include "app/service/api.h"
#include "app/service/connectivity.h"
#include "bench_support.h"
#include "host/renderer.h"
#include "marker_watch.h"
#include "harness.h"
#include "screen.h"
#include "shop_double.h"
#include "support.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

const QString kEmail = QStringLiteral("bench@example.org");
constexpr qint64 kTs = 1'800'000'000;

QJsonArray methods(int n) {
  QJsonArray out;
  for (int i = 1; i <= n; ++i) out.append(QJsonObject{{"id", i}, {"label", QStringLiteral("Способ %1").arg(i)}, {"fee", i % 3}});
  return out;
}

// The account with that many subscriptions, the first at the bench link,
// each named name and its number.
void addAccount(int subs, const QString& name = QStringLiteral("Подписка %1")) {
  kolv::testing::AccountDouble account(AppWorld::service());
  const QString link = AppWorld::service().address(0) + "/sub/bench";
  QJsonArray list;
  for (int i = 0; i < subs; ++i)
    list.append(QJsonObject{{"uuid", i == 0 ? QStringLiteral("u-bench") : QStringLiteral("u-%1").arg(i)},
                            {"name", name.arg(i + 1)},
                            {"status_text", "Активна"},
                            {"url", link},
                            {"ok", true},
                            {"days", 30 + i % 20}});
  account.addAccount(kEmail,
                     {{"account", QJsonObject{{"name", "Бенч"}, {"email", kEmail}}},
                      {"balance", 100},
                      {"offers", QJsonObject{{"routers", true}}},
                      {"subs", list}},
                     {}, {}, "s-bench");
}

void signIn(AppWorld& world, int subs, const QString& name = QStringLiteral("Подписка %1")) {
  addAccount(subs, name);
  kolv::testing::AccountDouble(AppWorld::service()).link("bench", QJsonArray{kolv::testing::location("🇩🇪 Германия")});
  world.storeSecret("session", "s-bench");
  world.storeText("consent", "2");
}

void addonPage(const QString& path, const QJsonObject& data) {
  AppWorld::service().control("POST", "/addons/page", {{"email", kEmail}, {"path", path}, {"data", data}});
}

QJsonObject balancePage(int n) {
  QJsonArray presets, rows, soon, history, orders;
  for (int i = 0; i < n; ++i) {
    presets.append(100 * (i + 1));
    rows.append(QJsonObject{{"name", QStringLiteral("Подписка %1").arg(i + 1)}, {"at", kTs + i * 3600},
                            {"price", 199}, {"short", i % 2 ? 0 : 99}});
    soon.append(QJsonObject{{"name", QStringLiteral("Старая %1").arg(i + 1)}, {"exp", "2027-01-05T10:00:00Z"}});
    history.append(QJsonObject{{"ts", kTs - i * 3600}, {"kind", "renew"},
                               {"note", QStringLiteral("Операция %1").arg(i + 1)}, {"amount", -199}});
    orders.append(QJsonObject{{"ts", kTs - i * 3600}, {"title", QStringLiteral("Пополнение %1").arg(i + 1)},
                              {"status", "paid"}, {"status_text", "Оплачен"}, {"amount", 500}});
  }
  return {{"balance", 100}, {"presets", presets}, {"methods", methods(n)},
          {"upcoming", QJsonObject{{"rows", rows}, {"soon", soon}, {"need", 1500}}},
          {"history", history}, {"orders", orders}, {"more", false}};
}

// The balance page with n operations; its other lists hold a few entries.
QJsonObject historyPage(int n) {
  QJsonObject page = balancePage(3);
  QJsonArray history;
  for (int i = 0; i < n; ++i)
    history.append(QJsonObject{{"ts", kTs - i * 3600}, {"kind", "renew"},
                               {"note", QStringLiteral("Операция %1").arg(i + 1)}, {"amount", -199}});
  page["history"] = history;
  return page;
}

QJsonObject subPage(int n) {
  QJsonArray devices, options;
  for (int i = 0; i < n; ++i) {
    devices.append(QJsonObject{{"id", i + 1}, {"name", QStringLiteral("Устройство %1").arg(i + 1)},
                               {"seen", kTs - i * 60}});
    options.append(QJsonArray{i + 1, 99 * (i + 1)});
  }
  return {{"uuid", "u-bench"},
          {"sub", QJsonObject{{"ok", true}, {"days", 30}, {"autorenew", false}, {"cap", 0}, {"used", 0}}},
          {"balance", 0},
          {"limit", n + 1},
          {"devices", devices},
          {"slots", QJsonObject{{"options", options}, {"total", 1}, {"months", 1}, {"hint", "по 99 ₽"}}},
          {"methods", methods(n)}};
}

QJsonObject offer(int n) {
  QJsonArray months;
  QJsonObject prices;
  for (int p = 1; p <= n; ++p) {
    months.append(p);
    prices[QString::number(p)] = QJsonObject{{"1", 200 * p}};
  }
  return {{"target", QJsonObject{{"uuid", "u-bench"}, {"name", "Дом"}, {"days", 12}}},
          {"months", months}, {"prices", prices}, {"methods", methods(n)}};
}

QJsonObject ticket(int id, int messages) {
  QJsonArray msgs;
  for (int i = 0; i < messages; ++i)
    msgs.append(QJsonObject{{"who", i % 2 ? "staff" : "user"}, {"text", QStringLiteral("Сообщение %1").arg(i + 1)},
                            {"ts", kTs + i * 60}});
  return {{"id", id}, {"topic_title", QStringLiteral("Тема %1").arg(id)}, {"status", "answered"},
          {"status_text", "Есть ответ"}, {"ts", kTs}, {"msgs", msgs}};
}

// One page: what the double holds for it at n entries (after the sign-in),
// how it opens once the shell is up, and a text that shows with its data.
struct Page {
  // The subscriptions at the start; 0: one, and n in the double once the
  // start has settled, for the page's own request to bring.
  int subs = 1;
  std::function<void(int)> feed;
  std::function<bool(Screen&, AppWorld&)> prepare;  // before the clock starts
  std::function<void(Screen&, AppWorld&)> open;
  // A text that shows with the data; %1 takes the size.
  QString marker;
  // The request whose answer the page waits for, timed alone to tell the
  // page's own cost from the trip; none when the page asks nothing.
  QString path = {};
  QJsonObject body = {};
  // Whether the marker counts only in sight (the thread's newest message),
  // or anywhere shown (a summary below the page's fold).
  bool inSight = false;
};

// The CPU time of this process's threads (the double is a process of its
// own), or of one thread: on a loaded machine it tells the page's work from
// waits for a core. The GUI thread's alone leaves out the drawing threads,
// which draw the spinner for as long as the answer takes.
qint64 cpuNs(clockid_t of = CLOCK_PROCESS_CPUTIME_ID) {
  timespec t{};
  clock_gettime(of, &t);
  return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

QQuickItem* shellOf(Screen& screen) {
  for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
    if (i->property("stacks").isValid() && i->metaObject()->indexOfMethod("openShop(QVariant)") >= 0) return i;
  return nullptr;
}

bool accountSection(Screen& screen, AppWorld& world) {
  return screen.openSection("Аккаунт") && waitUntil([&] { return world.model().me.has_value(); }, 30s) &&
         screen.waitFor("Подписки", 30s);
}

std::map<QString, Page> pages() {
  std::map<QString, Page> out;
  const auto over = [](const QByteArray& qml) {
    return [qml](Screen& screen, AppWorld&) { screen.openOver("import QtQuick\nimport Kolv\n" + qml); };
  };
  out["balance"] = {1, [](int n) { addonPage("/api/app/balance", balancePage(n)); }, accountSection,
                    over("BalanceScreen {}"), "Ближайшие списания",
                    "/api/app/balance", {{"action", "info"}, {"n", 30}}};
  out["subscription"] = {1, [](int n) { addonPage("/api/app/sub", subPage(n)); }, accountSection,
                         over("SubScreen { uuid: \"u-bench\" }"), "Устройство 1",
                         "/api/app/sub", {{"action", "info"}, {"uuid", "u-bench"}, {"hwid", ""}}};
  out["shop"] = {1,
                 [](int n) {
                   kolv::testing::ShopDouble shop(AppWorld::service());
                   shop.reset();
                   shop.offer("u-bench", offer(n));
                 },
                 accountSection,
                 [](Screen& screen, AppWorld&) {
                   QMetaObject::invokeMethod(shellOf(screen), "openShop", Q_ARG(QVariant, QStringLiteral("u-bench")));
                 },
                 "К оплате", "/api/app/shop", {{"uuid", "u-bench"}, {"store", ""}}};
  // The subscriptions: the account section, opened from the settings.
  const auto meIn = [](Screen& screen, AppWorld& world) {
    return screen.openSection("Настройки") && waitUntil([&] { return world.model().me.has_value(); }, 30s);
  };
  // The account section's first showing with its list asked anew (as its
  // refresh asks it): from the request to the rows drawn, the n
  // subscriptions' reply and its decoding included.
  out["subscriptions"] = {0, [](int) {}, meIn,
                          [](Screen& screen, AppWorld& world) {
                            world.model().reloadMe();
                            QTest::mouseClick(&screen.window(), Qt::LeftButton, Qt::NoModifier,
                                              screen.window().property("benchPress").toPoint());
                          },
                          "Подписка 1"};
  out["passkeys"] = {1,
                     [](int n) {
                       QJsonArray keys;
                       for (int i = 0; i < n; ++i)
                         keys.append(QJsonObject{{"id", i + 1}, {"name", QStringLiteral("Ноутбук %1").arg(i + 1)},
                                                 {"created", kTs + i * 86'400}, {"used", kTs + i * 86'400}});
                       AppWorld::service().control("POST", "/profile/clear", {});
                       AppWorld::service().control("POST", "/profile/set", {{"email", kEmail}, {"passkeys", keys}});
                     },
                     [](Screen& screen, AppWorld& world) {
                       return accountSection(screen, world) && screen.waitFor(kEmail, 30s);
                     },
                     [](Screen& screen, AppWorld&) { screen.click(kEmail); }, "Ноутбук 1",
                     "/api/app/account", {{"action", "info"}}};
  out["help"] = {1,
                 [](int n) {
                   QJsonArray guides, blog;
                   for (int i = 0; i < n; ++i) {
                     guides.append(QJsonObject{{"url", QStringLiteral("https://kolv.example/guide/%1/").arg(i)},
                                               {"title", QStringLiteral("Гайд %1").arg(i + 1)}, {"text", "Android TV"}});
                     blog.append(QJsonObject{{"url", QStringLiteral("https://kolv.example/blog/%1").arg(i)},
                                             {"title", QStringLiteral("Статья %1").arg(i + 1)}, {"tag", "Новости"},
                                             {"date", kTs}});
                   }
                   AppWorld::service().control("POST", "/news/reset", {});
                   AppWorld::service().control("POST", "/news/help",
                                               {{"guides", guides}, {"blog", blog}, {"blog_url", "https://kolv.example/blog"}});
                 },
                 meIn, [](Screen& screen, AppWorld&) { screen.openSection("Помощь"); }, "Гайд 1", "/api/app/help", {}};
  out["tickets"] = {1,
                    [](int n) {
                      QJsonArray tickets;
                      for (int i = 0; i < n; ++i) tickets.append(ticket(i + 1, 1));
                      AppWorld::service().control("POST", "/support/reset", {});
                      AppWorld::service().control("POST", "/support/tickets", {{"email", kEmail}, {"tickets", tickets}});
                    },
                    accountSection,
                    [](Screen& screen, AppWorld&) {
                      screen.openOver(QUrl(QStringLiteral("qrc:/qt/qml/Kolv/qml/support/SupportScreen.qml")));
                    },
                    "Тема 1", "/api/app/support", {{"action", "list"}}};
  out["messages"] = {1,
                     [](int n) {
                       AppWorld::service().control("POST", "/support/reset", {});
                       AppWorld::service().control("POST", "/support/tickets",
                                                   {{"email", kEmail}, {"tickets", QJsonArray{ticket(42, n)}}});
                     },
                     [](Screen& screen, AppWorld& world) {
                       return accountSection(screen, world) &&
                              screen.openOver(QUrl(QStringLiteral("qrc:/qt/qml/Kolv/qml/support/SupportScreen.qml"))) &&
                              screen.waitFor("Тема 42", 30s);
                     },
                     [](Screen& screen, AppWorld&) {
                       QMetaObject::invokeMethod(screen.named("supportScreen"), "open", Q_ARG(QVariant, 42));
                     },
                     // The newest message: the thread opens at its end.
                     "Сообщение %1"};
  out["messages"].inSight = true;
  out["routers"] = {1,
                    [](int n) {
                      QJsonArray routers, addable;
                      for (int i = 0; i < n; ++i) {
                        routers.append(QJsonObject{{"name", QStringLiteral("Роутер %1").arg(i + 1)}, {"status", "active"},
                                                   {"traffic", 1024 * 1024 * i}});
                        addable.append(QJsonObject{{"uuid", QStringLiteral("u-%1").arg(i)},
                                                   {"name", QStringLiteral("Подписка %1").arg(i + 1)},
                                                   {"price", 300}, {"months", 3}});
                      }
                      AppWorld::service().control("POST", "/routers/reset", {});
                      AppWorld::service().control("POST", "/routers/feed",
                                                  {{"email", kEmail}, {"routers", routers}, {"addable", addable},
                                                   {"on_sale", true}});
                    },
                    accountSection,
                    [](Screen& screen, AppWorld&) { screen.tap("Роутеры"); }, "Подписка «Роутер 1»",
                    "/api/app/routers", {{"action", "list"}}};
  // The whole history in one reply, as a service that pays no heed to the
  // page's size would send it (the double pages it by the asked n itself).
  out["history"] = {1,
                    [](int n) {
                      addonPage("/api/app/balance", historyPage(n));
                      QJsonObject reply = historyPage(n);
                      reply["more"] = false;
                      kolv::testing::AccountDouble(AppWorld::service()).script("/api/app/balance", 200, {}, reply, 1000);
                    },
                    accountSection,
                    over("BalanceScreen {}"), "Операция 1",
                    "/api/app/balance", {{"action", "info"}, {"n", 30}}};
  // A news run that brings n messages, to the newest one's card on the home
  // page; fed once the home page is up, so the start's own run sees none.
  out["news"] = {1, [](int) { AppWorld::service().control("POST", "/news/reset", {}); },
                 [](Screen& screen, AppWorld&) {
                   if (!screen.waitFor("Подключить VPN", 30s)) return false;
                   const int n = qEnvironmentVariableIntValue("KOLV_LISTS_SIZE");
                   QJsonArray messages;
                   for (int i = 1; i <= n; ++i)
                     messages.append(QJsonObject{{"id", 100'000 + i},
                                                 {"title", i == n ? QStringLiteral("Свежая новость")
                                                                  : QStringLiteral("Новость %1").arg(i)},
                                                 {"text", "Текст новости"}});
                   AppWorld::service().control("POST", "/news/messages", {{"messages", messages}});
                   return true;
                 },
                 [](Screen&, AppWorld& world) {
                   auto run = [](AppWorld* w) -> QCoro::Task<> { co_await w->model().newsRun(true); };
                   QCoro::Task<> running = run(&world);
                 },
                 "Свежая новость", "/api/app/messages", {{"since", QJsonValue::Null}, {"news", true}}};
  return out;
}

// One measure in this process: the page opened once, its figures printed.
void measure(const QString& name, int n) {
  // Drawn as the product draws on this machine: llvmpipe's OpenGL alone
  // adds a hundred MiB that hides the lists' own memory.
  const bool software = kolv::host::chooseRenderer() == kolv::host::Renderer::software;
  enginetest::HttpServer check(204);
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(check.port())};
  AppWorld::service().control("POST", "/addons/clear", {});
  const Page page = pages().at(name);
  AppWorld world;
  signIn(world, page.subs == 0 ? 1 : page.subs, page.subs == 0 ? QStringLiteral("Прежняя %1") : QStringLiteral("Подписка %1"));
  page.feed(n);
  const QString marker = page.marker.contains("%1") ? page.marker.arg(n) : page.marker;
  Screen screen(world, QSize(1100, 760));
  world.start();
  ASSERT_TRUE(page.prepare(screen, world)) << screen.dump().toStdString();
  ASSERT_FALSE(screen.anywhere(marker)) << qPrintable(marker);
  // Settled before the clock: the start's own refresh of the account (a
  // reply of every subscription) and the shell's start-up work are no
  // page's.
  ASSERT_TRUE(waitUntil([&] { return !world.model().refreshing; }, 60s));
  if (page.subs == 0) {
    // The list the page's request brings; the press aimed before the clock.
    addAccount(n);
    QQuickItem* section = screen.find("Аккаунт");
    ASSERT_TRUE(section);
    screen.window().setProperty(
        "benchPress", section->mapToScene(QPointF(section->width() / 2, section->height() / 2)).toPoint());
  }
  for (int i = 0; i < 5; ++i) screen.frame();

  std::atomic<qint64> cpuDrawn{-1}, guiDrawn{-1};
  clockid_t gui{};
  pthread_getcpuclockid(pthread_self(), &gui);
  QElapsedTimer clock;
  std::optional<kolvbench::MarkerWatch> watch;
  watch.emplace(screen.window(), marker, clock, page.inSight);
  // The CPU figures at the same frame, on the render thread as it swaps.
  auto c2 = QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, &screen.window(), [&] {
    if (watch->found() >= 0 && cpuDrawn < 0) {
      cpuDrawn = cpuNs();
      guiDrawn = cpuNs(gui);
    }
  }, Qt::DirectConnection);
  // A profiler's control pipe (perf record --control=fifo:PATH -D -1):
  // samples only from the opening to the frame.
  FILE* profiler = qEnvironmentVariableIsEmpty("KOLV_LISTS_PROFILE")
                       ? nullptr
                       : std::fopen(qgetenv("KOLV_LISTS_PROFILE").constData(), "w");
  if (profiler) std::fputs("enable\n", profiler), std::fflush(profiler);
  const qint64 cpuStart = cpuNs(), guiStart = cpuNs(gui);
  clock.start();
  page.open(screen, world);
  const bool ok = waitUntil([&] { return watch->drawn() >= 0 && cpuDrawn >= 0; }, 240s);
  QObject::disconnect(c2);
  const qint64 drawn = watch->drawn();
  watch.reset();
  if (profiler) std::fputs("disable\n", profiler), std::fclose(profiler);
  ASSERT_TRUE(ok) << "no frame with " << qPrintable(marker);
  ASSERT_TRUE(screen.anywhere(marker)) << qPrintable(marker);
  for (int i = 0; i < 3; ++i) screen.frame();
  const long rss = kolvbench::rssKiB(getpid()), peak = kolvbench::statusKiB(getpid(), "VmHWM:");
  std::vector<double> trips;
  for (int i = 0; i < 3 && !page.path.isEmpty(); ++i) {
    QElapsedTimer one;
    one.start();
    await(world.model().api->call(page.path, page.body, 40));
    trips.push_back(one.nsecsElapsed() / 1e6);
  }
  std::printf("RESULT %.2f %ld %ld %.2f %.2f %.2f %d\n", drawn / 1e6, rss, peak,
              trips.empty() ? 0.0 : kolvbench::median(trips), (cpuDrawn - cpuStart) / 1e6, (guiDrawn - guiStart) / 1e6,
              software ? 1 : 0);
  std::fflush(stdout);
}

struct Figures {
  std::vector<double> ms, rss, peak, trip, cpu, gui;
  bool software = false;
};

// One run of this program for that page and size; false when it gave no figures.
bool runOne(const QString& name, int n, Figures& into) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KOLV_LISTS_PAGE", name);
  env.insert("KOLV_LISTS_SIZE", QString::number(n));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ListsBench.One"});
  if (!child.waitForFinished(600'000)) {
    child.kill();
    child.waitForFinished();
    return false;
  }
  for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
    if (!line.startsWith("RESULT ")) continue;
    const QList<QByteArray> f = line.split(' ');
    if (f.size() < 5) continue;
    into.ms.push_back(f[1].toDouble());
    into.trip.push_back(f[4].toDouble());
    into.rss.push_back(f[2].toDouble() / 1024);
    into.peak.push_back(f[3].toDouble() / 1024);
    into.cpu.push_back(f.value(5).toDouble());
    into.gui.push_back(f.value(6).toDouble());
    into.software = f.value(7) == "1";
    return true;
  }
  return false;
}

}  // namespace

TEST(ListsBench, One) {
  const QString name = qEnvironmentVariable("KOLV_LISTS_PAGE");
  if (name.isEmpty()) GTEST_SKIP() << "run by ListsBench.Pages, one page and size a process";
  measure(name, qEnvironmentVariableIntValue("KOLV_LISTS_SIZE"));
}

TEST(ListsBench, Pages) {
  if (!qEnvironmentVariableIsEmpty("KOLV_LISTS_PAGE")) GTEST_SKIP();
  QStringList names;
  const QString only = qEnvironmentVariable("KOLV_LISTS_ONLY");  // a comma-separated choice
  // The history and the news are the scale cases' own (ListsBench.Scale).
  for (const auto& [name, page] : pages())
    if (only.isEmpty() ? name != "history" && name != "news" : only.split(',').contains(name)) names << name;
  const int rounds = qEnvironmentVariableIsEmpty("KOLV_LISTS_ROUNDS") ? 3 : qEnvironmentVariableIntValue("KOLV_LISTS_ROUNDS");
  for (const QString& name : names) {
    Figures small, large;
    const double loadBefore = kolvbench::loadAverage();
    for (int round = 0; round < rounds; ++round) {
      const bool smallFirst = round % 2 == 0;
      EXPECT_TRUE(runOne(name, smallFirst ? 50 : 5000, smallFirst ? small : large)) << qPrintable(name);
      EXPECT_TRUE(runOne(name, smallFirst ? 5000 : 50, smallFirst ? large : small)) << qPrintable(name);
    }
    using kolvbench::median;
    const auto spread = [](const std::vector<double>& v, const char* form = "%.0f") { return kolvbench::minMedianMax(v, form); };
    // The whole time a person waits counts: the request and the app's own
    // decoding of its reply are the page's work too.
    std::printf("%-13s goal: 5,000 beside 50 within 2x in time and 1.5x in memory, %s renderer, load %.0f to %.0f: "
                "open to first frame with its data 5,000 %s ms, 50 %s ms (min/median/max of %d), ratio %.2f; "
                "memory 5,000 %s MiB (peak %s), 50 %s MiB (peak %s), ratio %.2f (peak %.2f)\n",
                qPrintable(name), large.software ? "software" : "OpenGL", loadBefore, kolvbench::loadAverage(),
                spread(large.ms).c_str(), spread(small.ms).c_str(), rounds, median(large.ms) / median(small.ms),
                spread(large.rss).c_str(), spread(large.peak).c_str(), spread(small.rss).c_str(),
                spread(small.peak).c_str(), median(large.rss) / median(small.rss),
                median(large.peak) / median(small.peak));
    std::fflush(stdout);
  }
}

// How the long lists scale: a 10,000-operation balance history, a
// 5,000-message thread and 1,000 news, each beside a half and a tenth of it
// (goal: within 2x of the tenth in time, memory linear: the half's memory
// midway). The sizes take turns, three rounds; min/median/max of each.
TEST(ListsBench, Scale) {
  if (!qEnvironmentVariableIsEmpty("KOLV_LISTS_PAGE")) GTEST_SKIP();
  const std::pair<const char*, int> cases[] = {{"history", 10'000}, {"messages", 5'000}, {"news", 1'000}};
  const QString only = qEnvironmentVariable("KOLV_LISTS_ONLY");
  const int rounds = qEnvironmentVariableIsEmpty("KOLV_LISTS_ROUNDS") ? 3 : qEnvironmentVariableIntValue("KOLV_LISTS_ROUNDS");
  const auto spread = [](const std::vector<double>& v, const char* form = "%.0f") { return kolvbench::minMedianMax(v, form); };
  for (const auto& [name, full] : cases) {
    if (!only.isEmpty() && !only.split(',').contains(name)) continue;
    const double loadBefore = kolvbench::loadAverage();
    const int sizes[] = {full / 10, full / 2, full};
    std::map<int, Figures> runs;
    for (int round = 0; round < rounds; ++round)
      for (int i = 0; i < 3; ++i) {
        const int n = sizes[round % 2 == 0 ? i : 2 - i];
        EXPECT_TRUE(runOne(name, n, runs[n])) << name << " " << n;
      }
    std::printf("%s (min/median/max of %d, %s renderer):\n", name, rounds,
                runs[sizes[0]].software ? "software" : "OpenGL");
    for (int n : sizes) {
      const Figures& f = runs[n];
      std::printf("  %6d: open to first frame %s ms, CPU %s ms (GUI thread %s), its request alone "
                  "%s ms, memory %s MiB (peak %s)\n",
                  n, spread(f.ms).c_str(), spread(f.cpu).c_str(), spread(f.gui).c_str(), spread(f.trip).c_str(),
                  spread(f.rss, "%.1f").c_str(), spread(f.peak, "%.1f").c_str());
    }
    const Figures &s = runs[sizes[0]], &h = runs[sizes[1]], &l = runs[sizes[2]];
    using kolvbench::median;
    const double ms = median(l.ms) / median(s.ms), cpu = median(l.cpu) / median(s.cpu),
                 gui = median(l.gui) / median(s.gui);
    // Linear: what the half added over the tenth, per entry, beside what the
    // full size added over the half.
    const double low = (median(h.rss) - median(s.rss)) * 1024 / (sizes[1] - sizes[0]);
    const double high = (median(l.rss) - median(h.rss)) * 1024 / (sizes[2] - sizes[1]);
    std::printf("  goal: %d beside %d within 2x in time, memory linear, load %.0f to %.0f: time %.2fx (CPU %.2fx, "
                "GUI thread %.2fx); memory per entry %.2f KiB up to the half, %.2f KiB above it (linear: alike)\n",
                full, sizes[0], loadBefore, kolvbench::loadAverage(), ms, cpu, gui, low, high);
    std::fflush(stdout);
  }
}
