// The update screen as a person meets it: a build below the release's
// minimum, the real model against the service double, a click on "Обновить",
// the download followed on the card, and the hand-over to the installer.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickItem>
#include <gtest/gtest.h>

#include "app/model/model.h"
#include "app/records/releases.h"
#include "harness.h"
#include "installer_fixture.h"
#include "release_double.h"
#include "screen.h"

namespace kolv::test {
namespace {

TEST(UpdateScreen, ARequiredUpdateDownloadsOnTheCardAndHandsOver) {
  testing::ServiceDouble& fake = AppWorld::service();
  QTemporaryDir logs;
  const QString log = logs.filePath("installer.log");
  qputenv("KOLV_INSTALLER_LOG", log.toUtf8());
  const QByteArray bytes = paddedInstaller(2'000'000);
  testing::offerRelease(fake, bytes, 31, int(bytes.size() / 2));

  AppWorld world(AppWorld::Options{.daemon = false});
  world.storeText("consent", "2");
  Screen screen(world);
  world.start();
  ASSERT_TRUE(screen.waitFor("Пора обновиться", std::chrono::seconds(30)));  // a start: the release list fetched and checked
  EXPECT_TRUE(screen.shows("Эта версия приложения больше не поддерживается. Обновление займёт минуту."));
  EXPECT_TRUE(screen.shows("Доступна версия 1.0.0"));
  EXPECT_TRUE(screen.shows("Быстрее подключается\nИсправлены ошибки"));
  EXPECT_TRUE(screen.shows("Поддержка"));
  EXPECT_TRUE(screen.shot("update-screen-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("update-screen-dark"));
  screen.setDark(false);

  ASSERT_TRUE(screen.click("Обновить"));
  // The download stalls halfway: the card shows its percentage and bar.
  ASSERT_TRUE(waitUntil([&] { return world.model().updateProgress.value_or(0) >= 0.45; }));
  ASSERT_TRUE(screen.waitGone("Обновить"));
  const QQuickItem* percent = screen.named("updatePercent");
  ASSERT_TRUE(percent);
  EXPECT_TRUE(percent->isVisible());
  const int shown = percent->property("text").toString().chopped(1).toInt();
  EXPECT_EQ(shown, qRound(*world.model().updateProgress * 100));
  const QQuickItem* bar = screen.named("updateBar");
  ASSERT_TRUE(bar);
  EXPECT_FALSE(bar->property("indeterminate").toBool());
  EXPECT_TRUE(screen.shot("update-download-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("update-download-dark"));

  fake.control("POST", "/releases/go");
  ASSERT_TRUE(waitUntil([&] { return screen.host.calls.contains("quit"); }, std::chrono::seconds(30)));
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(log); }));
  EXPECT_EQ(world.model().updateError, std::nullopt);
}

TEST(UpdateScreen, AFailedAttemptShowsItsMessageAndOffersTheButtonAgain) {
  testing::ServiceDouble& fake = AppWorld::service();
  fake.control("POST", "/releases/reset");
  // Nothing signed anywhere: the model refuses to go on.
  fake.control("POST", "/releases/release",
               QJsonObject{{"release", QJsonObject{{"build", 40}, {"version", "1.0.0"}, {"min_build", 31}}}});
  AppWorld world(AppWorld::Options{.daemon = false});
  world.storeText("consent", "2");
  Screen screen(world);
  world.start();
  ASSERT_TRUE(screen.waitFor("Пора обновиться", std::chrono::seconds(30)));  // a start: the release list fetched and checked
  ASSERT_TRUE(screen.click("Обновить"));
  ASSERT_TRUE(screen.waitFor(
      "Не удалось проверить обновление по подписанному списку версий. Попробуйте позже."));
  EXPECT_TRUE(screen.shows("Обновить"));
  EXPECT_FALSE(screen.named("updatePercent")->isVisible());
  EXPECT_TRUE(screen.shot("update-failed-light"));
}

}  // namespace
}  // namespace kolv::test
