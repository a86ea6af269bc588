// The account section as a person meets it: its first page, the account
// page with two-factor, the e-mail and Telegram links, deletion, and the
// invitations and gifts, on the real model against the service double,
// clicked and typed into under Xvfb. Screenshots go to $KOLV_SHOTS when set.
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// What Qt warned about while a test ran.
QStringList& warnings() {
  static QStringList list;
  return list;
}
void recordWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg || type == QtCriticalMsg) warnings() << text;
  fprintf(stderr, "%s\n", qPrintable(text));
}

QJsonObject sub(const QString& uuid, const QString& name, int days, const QString& link) {
  return {{"uuid", uuid}, {"name", name}, {"status_text", "Активна"}, {"url", link},
          {"ok", true},   {"days", days}};
}

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    warnings().clear();
    previous_ = qInstallMessageHandler(recordWarning);
    link = AppWorld::service().address(0) + "/sub/k1";
    world.storeText("consent", "2");
  }
  void TearDown() override { qInstallMessageHandler(previous_); }

  AppModel& model() { return world.model(); }
  testing::AccountDouble double_{AppWorld::service()};

  void signedIn(const QJsonObject& me, const QString& email = "olga@example.ru") {
    double_.addAccount(email, me, {}, {}, "s-1");
    double_.link("k1", QJsonArray{testing::location("🇩🇪 Германия")});
    world.storeSecret("session", "s-1");
  }
  QJsonObject oneSub() {
    return {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", 350}}},
            {"subs", QJsonArray{sub("u1", "Дом", 12, link)}}};
  }
  void openSection() {
    world.start();
    ASSERT_TRUE(screen.waitFor("Аккаунт"));
    ASSERT_TRUE(screen.click("Аккаунт"));
  }
  bool warned(const QString& part) const {
    for (const QString& w : warnings())
      if (w.contains(part)) return true;
    return false;
  }

  QString link;
  AppWorld world;
  Screen screen{world, QSize(1000, 1000)};

 private:
  QtMessageHandler previous_ = nullptr;
};

// --- the section's first page ------------------------------------------------------

TEST_F(Account, TheSectionShowsItsBlocksForASignedInPerson) {
  signedIn(oneSub());
  openSection();
  ASSERT_TRUE(screen.waitFor("Ольга"));
  ASSERT_TRUE(screen.waitFor("Подписки"));
  for (const char* text : {"Кошелёк и бонусы", "Пригласить и подарить", "Личный кабинет"})
    EXPECT_TRUE(screen.shows(text)) << text;
  EXPECT_FALSE(screen.shows("С аккаунтом здесь появятся подписки, баланс, приглашения и промокоды."));
  // No add-on offered: no extras block.
  EXPECT_FALSE(screen.shows("Дополнительно"));
  EXPECT_FALSE(warned("DesktopAccount")) << warnings().join('\n').toStdString();
  EXPECT_TRUE(screen.shot("desktop-account-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("desktop-account-dark"));
}

TEST_F(Account, ALinkOnlyPersonSeesTheCardAndTheHintWithoutBlocks) {
  world.storeSecret("sub_url", link);
  double_.link("k1", QJsonArray{testing::location("🇩🇪 Германия")});
  openSection();
  ASSERT_TRUE(screen.waitFor("Вход по ссылке"));
  EXPECT_TRUE(screen.shows("Войти в аккаунт"));
  EXPECT_TRUE(screen.shows("С аккаунтом здесь появятся подписки, баланс, приглашения и промокоды."));
  EXPECT_FALSE(screen.shows("Подписки"));
  EXPECT_FALSE(screen.shows("Кошелёк и бонусы"));
  EXPECT_FALSE(warned("DesktopAccount")) << warnings().join('\n').toStdString();
  EXPECT_TRUE(screen.shot("desktop-account-link-light"));
}

}  // namespace
}  // namespace kolv::test
