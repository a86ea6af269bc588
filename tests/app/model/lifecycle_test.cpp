// In front or not, as the window says: the real root screen in a real
// window on an AppWorld, under Xvfb. A start behind the tray (kolv --hidden
// never shows the window) is in the back from its first moment.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "account_double.h"
#include "app/model/model.h"
#include "app/entry/root.h"
#include "app/records/news.h"
#include "app_world.h"
#include "harness.h"

using kolv::AppModel;
using kolv::test::AppWorld;
using kolv::test::waitUntil;

namespace {

const QString kSession = "s-front-session-0001";

QStringList inboxIds(const AppModel& m) {
  QStringList out;
  for (const auto& x : m.inbox) out << QString::number(x->id) + (x->seen ? "s" : "");
  return out;
}

TEST(InFront, AWindowNeverShownIsInTheBackUntilItShows) {
  AppWorld world;
  kolv::testing::AccountDouble(AppWorld::service()).clear();
  AppWorld::service().control("POST", "/news/reset");
  AppWorld::service().control(
      "POST", "/news/messages",
      {{"messages", QJsonArray{QJsonObject{{"id", 4}, {"title", "Новое"}, {"text", "Текст"}}}}});
  kolv::testing::AccountDouble(AppWorld::service())
      .addAccount("front@example.ru", {{"subs", QJsonArray{}}}, {}, {}, kSession);
  world.storeSecret("session", kSession);
  world.storeText("consent", "2");
  AppModel& m = world.model();

  QQmlEngine engine;
  QQuickWindow window;
  window.resize(960, 720);
  QQuickItem* root = kolv::putRoot(engine, window, m);
  ASSERT_TRUE(root);
  EXPECT_FALSE(m.inFront);

  world.start();
  ASSERT_TRUE(world.waitReady());
  // The first news run brings the message; nobody has seen it.
  ASSERT_TRUE(waitUntil([&] { return m.newsAt && m.newsChain->finished() && !m.inbox.isEmpty(); }));
  EXPECT_EQ(inboxIds(m), QStringList{"4"});
  EXPECT_FALSE(m.inFront);

  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(waitUntil([&] { return m.inFront; }));
  ASSERT_TRUE(waitUntil([&] { return inboxIds(m) == QStringList{"4s"}; }))
      << inboxIds(m).join(' ').toStdString();

  // Hidden to the tray: in the back again.
  window.hide();
  ASSERT_TRUE(waitUntil([&] { return !m.inFront; }));
  ASSERT_TRUE(waitUntil([&] { return m.newsChain->finished() && !m.refreshRun; }));
  delete root;
}

}  // namespace
