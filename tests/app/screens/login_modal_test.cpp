// The sign-in screen opened over a page (modal) by a person signed in by a
// subscription link: it closes itself once a session exists, whichever way
// it came. The real root and model on the real store, kolvd and the service
// double; clicks and keys on the real window under Xvfb.
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"

namespace kolv::test {
namespace {

using testing::AccountDouble;

const QString kEmail = "olga@example.ru";

enum class Way { browser, mail };

class ModalLogin : public ::testing::TestWithParam<Way> {
 protected:
  static void SetUpTestSuite() { opened_ = new testing::Opened; }
  static void TearDownTestSuite() {
    delete opened_;
    opened_ = nullptr;
  }
  AccountDouble fake() { return AccountDouble(AppWorld::service()); }
  AppModel& model() { return world.model(); }
  void typeText(const QString& text) {
    for (const QChar c : text) QTest::keyClick(&screen.window(), c.toLatin1());
  }
  // The stack the person's account section shows.
  QQuickItem* accountStack() {
    QQuickItem* s = screen.named("accountStack");
    return s && s->isVisible() ? s : nullptr;
  }
  bool settled(int depth) {
    QQuickItem* s = accountStack();
    return s && s->property("depth").toInt() == depth && !s->property("busy").toBool();
  }

  AppWorld world;
  Screen screen{world};
  static testing::Opened* opened_;
};
testing::Opened* ModalLogin::opened_ = nullptr;

TEST_P(ModalLogin, ClosesItselfOnceASessionExists) {
  fake().clear();
  fake().addAccount(kEmail, QJsonObject{{"account", QJsonObject{{"email", kEmail}}}, {"subs", QJsonArray{}}});
  fake().link("k1", QJsonArray{testing::location("Германия")});
  world.storeText("consent", "2");
  world.storeSecret("sub_url", fake().linkUrl(0, "k1"));
  world.start();
  ASSERT_TRUE(screen.waitFor("Аккаунт")) << screen.dump().toStdString();
  ASSERT_TRUE(screen.click("Аккаунт"));
  ASSERT_TRUE(waitUntil([&] { return accountStack() != nullptr; }));

  // The account card of a person without an account, over the section.
  QQmlComponent card(&screen.engine());
  card.setData("import QtQuick\nimport Kolv\nItem { AccountCard { y: 40; x: 16; width: parent.width - 32 } }",
               QUrl("qrc:/test/Card.qml"));
  ASSERT_TRUE(card.isReady()) << card.errorString().toStdString();
  ASSERT_TRUE(QMetaObject::invokeMethod(accountStack(), "open", Q_ARG(QVariant, QVariant::fromValue(&card)),
                                        Q_ARG(QVariant, QVariantMap{})));
  // A stack in its push transition takes no clicks.
  ASSERT_TRUE(waitUntil([&] { return settled(2); }));
  ASSERT_TRUE(screen.waitFor("Войти в аккаунт")) << screen.dump().toStdString();
  ASSERT_TRUE(screen.click("Войти в аккаунт"));

  // Modal: a close button and no link way.
  ASSERT_TRUE(screen.waitFor("Войти через Google")) << screen.dump().toStdString();
  QQuickItem* login = screen.named("loginScreen");
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->property("modal").toBool());
  QQuickItem* close = login->findChild<QQuickItem*>("close");
  ASSERT_NE(close, nullptr);
  EXPECT_TRUE(close->isVisible());
  EXPECT_FALSE(screen.shows("У меня есть ссылка подписки"));
  ASSERT_TRUE(waitUntil([&] { return settled(3); }));

  if (GetParam() == Way::browser) {
    ASSERT_TRUE(screen.click("Войти через Google"));
    ASSERT_TRUE(screen.waitFor("Ждём вас из браузера"));
    ASSERT_TRUE(waitUntil([&] { return !opened_->urls().isEmpty(); }));
    const QString grant = fake().googleGrant(kEmail);
    ASSERT_FALSE(grant.isEmpty());
    model().onLink(QUrl("kolv://login?grant=" + grant));
  } else {
    ASSERT_TRUE(screen.click("Продолжить с почтой"));
    ASSERT_TRUE(screen.waitFor("Вход по почте"));
    typeText(kEmail);
    QTest::keyClick(&screen.window(), Qt::Key_Return);
    ASSERT_TRUE(screen.waitFor("Код из письма"));
    const QString code = fake().mailedCode(kEmail);
    ASSERT_EQ(code.size(), 6);
    typeText(code);
  }

  ASSERT_TRUE(waitUntil([&] { return model().session.has_value(); })) << screen.dump().toStdString();
  // Gone by itself: the page under it shows again, nothing else was popped.
  EXPECT_TRUE(waitUntil([&] { return settled(2); })) << screen.dump().toStdString();
  EXPECT_TRUE(screen.waitGone("Войти через Google"));
  EXPECT_TRUE(waitUntil([&] { return screen.named("loginScreen") == nullptr; }));
  // The link sign-in gave way to the account.
  EXPECT_FALSE(model().subUrl.has_value());
}

INSTANTIATE_TEST_SUITE_P(Ways, ModalLogin, ::testing::Values(Way::browser, Way::mail),
                         [](const auto& info) { return info.param == Way::browser ? "Browser" : "MailCode"; });

}  // namespace
}  // namespace kolv::test
