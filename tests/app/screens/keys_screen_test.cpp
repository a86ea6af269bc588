// The shell's keys over dialogs and modal screens, as a person presses
// them: the real model, the service double, keys on the real window.
#include <QJsonArray>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"

namespace kolv::test {
namespace {

using testing::AccountDouble;
using namespace std::chrono_literals;

const QString kEmail = "olga@example.ru";

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    AccountDouble fake(AppWorld::service());
    fake.clear();
    fake.addAccount(kEmail, QJsonObject{{"account", QJsonObject{{"email", kEmail}}}, {"subs", QJsonArray{}}});
    fake.link("k1", QJsonArray{testing::location("Германия")});
    world.storeText("consent", "2");
    world.storeSecret("sub_url", fake.linkUrl(0, "k1"));
  }
  AppModel& model() { return world.model(); }
  bool shownStack(const char* name) {
    QQuickItem* s = screen.named(name);
    return s && s->isVisible();
  }
  bool settled(const char* name, int depth) {
    QQuickItem* s = screen.named(name);
    return s && s->isVisible() && s->property("depth").toInt() == depth && !s->property("busy").toBool();
  }
  void ctrl(Qt::Key key) { screen.key(key, Qt::ControlModifier); }
  void typeText(const QString& text) {
    for (const QChar c : text) QTest::keyClick(&screen.window(), c.toLatin1());
  }

  AppWorld world;
  Screen screen{world};
};

TEST_F(Keys, SectionShortcutsWaitWhileADialogIsOpen) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Настройки"));
  ASSERT_TRUE(screen.click("Настройки"));
  ASSERT_TRUE(waitUntil([&] { return settled("settingsStack", 1); }));
  ASSERT_TRUE(screen.reveal("Выйти"));
  ASSERT_TRUE(screen.click("Выйти"));
  ASSERT_TRUE(screen.waitFor("Выйти из приложения?"));

  ctrl(Qt::Key_1);
  ctrl(Qt::Key_3);
  QCoreApplication::processEvents();
  EXPECT_TRUE(shownStack("settingsStack"));
  EXPECT_TRUE(screen.shows("Выйти из приложения?"));

  // Escape belongs to the dialog: it closes as a no.
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitGone("Выйти из приложения?"));
  EXPECT_TRUE(model().subUrl.has_value());
  EXPECT_TRUE(shownStack("settingsStack"));

  // Without the dialog the shortcut works again.
  ctrl(Qt::Key_1);
  EXPECT_TRUE(waitUntil([&] { return shownStack("vpnStack"); }));
}

TEST_F(Keys, EscapeStepsTheModalSignInBackBeforeItCloses) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Аккаунт"));
  ASSERT_TRUE(screen.click("Аккаунт"));
  ASSERT_TRUE(waitUntil([&] { return settled("accountStack", 1); }));
  QQmlComponent login(&screen.engine(), QUrl("qrc:/qt/qml/Kolv/qml/login/LoginScreen.qml"));
  ASSERT_TRUE(login.isReady()) << login.errorString().toStdString();
  const QVariantMap modal{{"modal", true}};
  ASSERT_TRUE(QMetaObject::invokeMethod(screen.named("accountStack"), "open",
                                        Q_ARG(QVariant, QVariant::fromValue(&login)),
                                        Q_ARG(QVariant, modal)));
  ASSERT_TRUE(waitUntil([&] { return settled("accountStack", 2); }));
  ASSERT_TRUE(screen.waitFor("Продолжить с почтой"));
  ASSERT_TRUE(screen.click("Продолжить с почтой"));
  ASSERT_TRUE(screen.waitFor("Вход по почте"));

  // A modal screen on top: the sections wait.
  ctrl(Qt::Key_3);
  ctrl(Qt::Key_4);
  QCoreApplication::processEvents();
  EXPECT_TRUE(shownStack("accountStack"));
  EXPECT_TRUE(screen.shows("Вход по почте"));

  typeText(kEmail);
  QTest::keyClick(&screen.window(), Qt::Key_Return);
  ASSERT_TRUE(screen.waitFor("Код из письма"));
  ASSERT_TRUE(model().loginEmail.has_value());

  // Each Escape is one step back: the model's dialogue ends first, the
  // address stays typed; then the list of ways; then the screen closes.
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitFor("Вход по почте")) << screen.dump().toStdString();
  EXPECT_FALSE(model().loginEmail.has_value());
  EXPECT_NE(screen.named("loginScreen"), nullptr);
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitFor("Продолжить с почтой"));
  EXPECT_NE(screen.named("loginScreen"), nullptr);
  screen.key(Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return settled("accountStack", 1); }));
  EXPECT_TRUE(waitUntil([&] { return screen.named("loginScreen") == nullptr; }));
}

}  // namespace
}  // namespace kolv::test
