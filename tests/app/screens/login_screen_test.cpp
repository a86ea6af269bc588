// The sign-in screen as a person meets it: the real root and model on the real
// store, kolvd and the service double; typing and clicking on the real items.
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>
#include <signal.h>

#include "account_double.h"
#include "app/desktop/opener.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"
#include "test_keyring.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;
using testing::AccountDouble;

const QString kEmail = "ivan@example.ru";
const QString kWays = "Продолжить с почтой";

class LoginScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { opened_ = new testing::Opened; }
  static void TearDownTestSuite() {
    delete opened_;
    opened_ = nullptr;
  }
  // What the world holds before its model is made.
  virtual void prepare(AppWorld&) {}
  void SetUp() override {
    world_ = std::make_unique<AppWorld>();
    prepare(*world_);
    fake().clear();
    world_->storeText("consent", "2");
    screen_ = std::make_unique<Screen>(*world_);
    world_->start();
    ASSERT_TRUE(world_->waitReady());
    ASSERT_TRUE(screen_->waitFor(kWays)) << screen_->dump().toStdString();
  }
  void TearDown() override {
    screen_.reset();
    world_.reset();
  }
  AccountDouble fake() { return AccountDouble(AppWorld::service()); }
  Screen& screen() { return *screen_; }
  AppModel& model() { return world_->model(); }

  // Types text into the focused field, one key at a time.
  void type(const QString& text) {
    for (const QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(&screen().window(), &press);
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(&screen().window(), &release);
    }
  }
  // Both themes of what shows now.
  void shots(const QString& name) {
    EXPECT_TRUE(screen().shot(name + "-light"));
    screen().setDark(true);
    EXPECT_TRUE(screen().shot(name + "-dark"));
    screen().setDark(false);
  }
  // What shows now in the smallest window with large text: a shot, and
  // nothing a person would see as broken.
  void smallLarge(const QString& name) {
    const QSize was = screen().window().size();
    screen().resize({896, 620});
    screen().setTextScale(1.5);
    EXPECT_TRUE(screen().shot(name + "-896-1.5"));
    // The geometry check reads a styled text's markup as its words: the
    // letter's address in bold is no word broken.
    const auto seen = [&] {
      QStringList out;
      for (const QString& f : screen().faults())
        if (!f.contains("<font")) out << f;
      return out;
    };
    waitUntil([&] { return seen().isEmpty(); }, 5s);
    EXPECT_TRUE(seen().isEmpty()) << seen().join('\n').toStdString();
    screen().setTextScale(1.0);
    screen().resize(was);
  }
  // A click into a field, as a person puts the cursor there.
  bool clickField(const QString& key) {
    QQuickItem* f = screen().named(key);
    if (!f) return false;
    const QPointF middle = f->mapToScene(QPointF(f->width() / 2, f->height() / 2));
    QTest::mouseClick(&screen().window(), Qt::LeftButton, Qt::NoModifier, middle.toPoint());
    return true;
  }
  QString fieldText(const QString& key) {
    QQuickItem* f = screen().named(key);
    return f ? f->property("text").toString() : QStringLiteral("<no field>");
  }

  std::unique_ptr<AppWorld> world_;
  std::unique_ptr<Screen> screen_;
  static testing::Opened* opened_;
};
testing::Opened* LoginScreenTest::opened_ = nullptr;

TEST_F(LoginScreenTest, TheListOfWaysWithTheNoteAndAMessageUnderIt) {
  EXPECT_TRUE(screen().shows("Быстрый VPN\nбез настроек"));
  EXPECT_TRUE(screen().shows("Войдите, чтобы подключиться."));
  EXPECT_TRUE(screen().shows("Войти через Google"));
  EXPECT_TRUE(screen().shows("Войти через Telegram"));
  EXPECT_TRUE(screen().shows("У меня есть ссылка подписки"));
  EXPECT_FALSE(screen().shows("Назад"));
  shots("login-ways");

  model().note = QStringLiteral("Сеанс завершён. Войдите снова.");
  fake().script("/api/app/login/start", 500, "boom");
  ASSERT_TRUE(screen().click("Войти через Telegram"));
  ASSERT_TRUE(screen().waitFor("Сервер временно недоступен. Попробуйте позже."));
  EXPECT_TRUE(screen().shows("Сеанс завершён. Войдите снова."));
  shots("login-ways-problem");
  // The message is the bot way's: the e-mail form, another step, shows without it.
  ASSERT_TRUE(screen().click(kWays));
  ASSERT_TRUE(screen().waitFor("Вход по почте"));
  EXPECT_FALSE(screen().shows("Сервер временно недоступен. Попробуйте позже."));
  EXPECT_FALSE(model().loginError.has_value());
  ASSERT_TRUE(screen().click("Назад"));
  ASSERT_TRUE(screen().waitFor(kWays));
  EXPECT_FALSE(screen().shows("Сервер временно недоступен. Попробуйте позже."));
}

// A failed browser sign-in's message is said on the list where it was met,
// and goes with it: the link form shows only its own problem.
TEST_F(LoginScreenTest, AWaysMessageStaysWithItsStepAndNotOnTheLinkForm) {
  const QString noBrowserText = "Не удалось открыть браузер. Войдите по почте.";
  {
    testing::Opened noBrowser(QStringLiteral("exit 3"));
    ASSERT_TRUE(screen().tap("Войти через Google"));
    ASSERT_TRUE(screen().waitFor(noBrowserText, 60s));
  }
  ASSERT_TRUE(screen().click("У меня есть ссылка подписки"));
  ASSERT_TRUE(screen().waitFor("Ссылка подписки"));
  EXPECT_FALSE(screen().shows(noBrowserText));
  type("http://example.com/sub");
  ASSERT_TRUE(screen().click("Войти"));
  ASSERT_TRUE(screen().waitFor("Это не похоже на ссылку подписки. Она начинается с https://"));
  EXPECT_FALSE(screen().shows(noBrowserText));
  shots("login-link-own-problem");
  smallLarge("login-link-own-problem");
  // Back and into the link form again: its old problem went with it.
  ASSERT_TRUE(screen().click("Назад"));
  ASSERT_TRUE(screen().waitFor(kWays));
  ASSERT_TRUE(screen().click("У меня есть ссылка подписки"));
  ASSERT_TRUE(screen().waitFor("Ссылка подписки"));
  EXPECT_FALSE(screen().shows("Это не похоже на ссылку подписки. Она начинается с https://"));
}

TEST_F(LoginScreenTest, EmailWithTheTypoHintThenTheCodeAndItsCountdown) {
  fake().addAccount("ivan@gmail.com", QJsonObject{{"subs", QJsonArray{}}});
  ASSERT_TRUE(screen().click(kWays));
  ASSERT_TRUE(screen().waitFor("Вход по почте"));
  type("Ivan@Gmial.com");
  ASSERT_TRUE(screen().click("Получить код"));
  ASSERT_TRUE(screen().waitFor("Похоже, в адресе опечатка. Вы имели в виду ivan@gmail.com?"));
  EXPECT_TRUE(screen().shows("Исправить на gmail.com"));
  EXPECT_TRUE(screen().shows("Оставить gmial.com"));
  EXPECT_EQ(fake().count("/api/app/login/email"), 0);
  shots("login-email-typo");
  // A keystroke takes the hint away.
  ASSERT_TRUE(clickField("email"));
  QTest::keyClick(&screen().window(), Qt::Key_End);
  type("m");
  ASSERT_TRUE(screen().waitFor("Получить код"));
  QTest::keyClick(&screen().window(), Qt::Key_Backspace);
  QTest::keyClick(&screen().window(), Qt::Key_Return);
  ASSERT_TRUE(screen().waitFor("Исправить на gmail.com"));
  ASSERT_TRUE(screen().click("Исправить на gmail.com"));

  ASSERT_TRUE(screen().waitFor("Код из письма"));
  EXPECT_EQ(fake().lastBody("/api/app/login/email").value("email").toString(), "ivan@gmail.com");
  ASSERT_TRUE(screen().waitFor("Отправить ещё раз через 60 с"));
  shots("login-mail-code");
  world_->clock.advance(30s);
  ASSERT_TRUE(screen().waitFor("Отправить ещё раз через 30 с"));
  world_->clock.advance(31s);
  ASSERT_TRUE(screen().waitFor("Отправить ещё раз"));

  // A pasted code with a letter: the digits stay and the sixth sends them.
  const QString code = fake().mailedCode("ivan@gmail.com");
  QGuiApplication::clipboard()->setText(code.left(3) + "x" + code.mid(3));
  QTest::keyClick(&screen().window(), Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return model().session.has_value(); }))
      << fieldText("mail-code").toStdString();
  EXPECT_EQ(fake().lastBody("/api/app/login/code").value("code").toString(), code);
}

TEST_F(LoginScreenTest, BackFromTheCodeKeepsTheAddressAndTheCodeFieldTakesDigitsOnly) {
  ASSERT_TRUE(screen().click(kWays));
  ASSERT_TRUE(screen().waitFor("Вход по почте"));
  type(kEmail);
  QTest::keyClick(&screen().window(), Qt::Key_Return);
  ASSERT_TRUE(screen().waitFor("Код из письма"));
  type("12a34567");
  EXPECT_EQ(fieldText("mail-code"), "123456");
  ASSERT_TRUE(waitUntil([&] { return fake().count("/api/app/login/code") == 1 && !model().loginBusy; }));
  ASSERT_TRUE(screen().waitFor("Код не подошёл или устарел. Проверьте письмо или запросите новый."));
  shots("login-mail-code-wrong");

  ASSERT_TRUE(screen().click("Назад"));
  ASSERT_TRUE(screen().waitFor("Вход по почте"));
  EXPECT_EQ(fieldText("email"), kEmail);
  EXPECT_FALSE(model().loginEmail);
  ASSERT_TRUE(screen().click("Назад"));
  ASSERT_TRUE(screen().waitFor(kWays));
}

TEST_F(LoginScreenTest, TheMailCodeGivesWayToTheSecondFactor) {
  fake().addAccount(kEmail, QJsonObject{{"subs", QJsonArray{}}}, "424242");
  ASSERT_TRUE(screen().click(kWays));
  ASSERT_TRUE(screen().waitFor("Вход по почте"));
  type(kEmail);
  QTest::keyClick(&screen().window(), Qt::Key_Return);
  ASSERT_TRUE(screen().waitFor("Код из письма"));
  type(fake().mailedCode(kEmail));

  // The letter's code was right: its form goes and the second factor's takes
  // its place, with the focus in its field.
  ASSERT_TRUE(screen().waitFor("Код аутентификатора")) << screen().dump().toStdString();
  ASSERT_TRUE(screen().waitGone("Код из письма"));
  EXPECT_FALSE(model().session);
  type("424242");
  EXPECT_EQ(fieldText("second-factor"), "424242");
  EXPECT_EQ(fake().count("/api/app/login/2fa"), 0);
  ASSERT_TRUE(screen().click("Подтвердить"));
  ASSERT_TRUE(waitUntil([&] { return model().session.has_value(); }));
  EXPECT_EQ(fake().lastBody("/api/app/login/2fa").value("code").toString(), "424242");
}

TEST_F(LoginScreenTest, TelegramCodeThenTheSecondFactor) {
  fake().addAccount(kEmail, QJsonObject{{"subs", QJsonArray{}}}, "424242");
  ASSERT_TRUE(screen().click("Войти через Telegram"));
  ASSERT_TRUE(screen().waitFor("Выберите этот код в боте"));
  ASSERT_TRUE(model().loginCode);
  EXPECT_TRUE(screen().shows(*model().loginCode));
  EXPECT_TRUE(screen().shows("Ждём подтверждения"));
  EXPECT_TRUE(screen().shows("Открыть Telegram"));
  // The bot opened through the desktop's handler.
  ASSERT_TRUE(waitUntil([&] { return !opened_->urls().isEmpty(); }));
  EXPECT_EQ(opened_->urls().last(), *model().loginBot);
  shots("login-telegram");

  ASSERT_TRUE(fake().confirmBot(*model().loginCode, kEmail));
  world_->clock.advance(2s);
  ASSERT_TRUE(screen().waitFor("Код аутентификатора"));
  type("ab-cd");
  EXPECT_EQ(fieldText("second-factor"), "ab-cd");
  EXPECT_EQ(fake().count("/api/app/login/2fa"), 0);
  ASSERT_TRUE(screen().click("Подтвердить"));
  ASSERT_TRUE(screen().waitFor("Код не подошёл. Проверьте и введите ещё раз."));
  shots("login-2fa");

  // Back after the bot way: the list of ways.
  ASSERT_TRUE(screen().click("Назад"));
  ASSERT_TRUE(screen().waitFor(kWays));
  EXPECT_FALSE(model().pending2fa);
}

TEST_F(LoginScreenTest, TheGoogleWaitForm) {
  model().googleWaiting = true;
  model().notify();
  ASSERT_TRUE(screen().waitFor("Вход через Google"));
  EXPECT_TRUE(screen().shows("Ждём вас из браузера"));
  EXPECT_TRUE(screen().shows("Открыть браузер ещё раз"));
  shots("login-google");
  ASSERT_TRUE(screen().click("Назад"));
  ASSERT_TRUE(screen().waitFor(kWays));
  EXPECT_FALSE(model().googleWaiting);
}

// No browser on the desktop: xdg-open fails and the sign-in says so at
// once, on the list of ways. A browser that xdg-open keeps in front holds
// it past the bound: that counts as opened, and the wait form comes then.
TEST_F(LoginScreenTest, ABrowserThatDoesNotOpenSaysSoAndOneThatStaysInFrontIsWaitedFor) {
  for (const char* failing : {"exit 3", "exit 4"}) {
    SCOPED_TRACE(failing);
    testing::Opened noBrowser(QString::fromLatin1(failing));
    ASSERT_TRUE(screen().tap("Войти через Google"));
    ASSERT_TRUE(screen().waitFor("Не удалось открыть браузер. Войдите по почте.", 60s))
        << screen().dump().toStdString();
    EXPECT_EQ(noBrowser.urls().size(), 1);
    EXPECT_FALSE(model().googleWaiting);
    EXPECT_FALSE(model().loginBusy);
    EXPECT_TRUE(screen().shows(kWays));
  }
  shots("login-google-no-browser");
  const QSize was = screen().window().size();
  screen().resize({896, 620});
  screen().setTextScale(1.5);
  EXPECT_TRUE(screen().shot("login-google-no-browser-896-1.5"));
  waitUntil([&] { return screen().faults().isEmpty(); }, 5s);
  EXPECT_TRUE(screen().faults().isEmpty()) << screen().faults().join('\n').toStdString();
  screen().setTextScale(1.0);
  screen().resize(was);

  QTemporaryDir dir;
  const QString pidFile = dir.filePath("pid");
  testing::Opened inFront(QStringLiteral("echo $$ > '%1'\nexec sleep 600").arg(pidFile));
  ASSERT_TRUE(screen().tap("Войти через Google"));
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(pidFile) && QFileInfo(pidFile).size() > 0; }, 60s));
  // Still asking the desktop: busy, and the window keeps answering.
  EXPECT_TRUE(model().loginBusy);
  EXPECT_FALSE(model().googleWaiting);
  screen().frame();
  EXPECT_FALSE(screen().shows("Не удалось открыть браузер. Войдите по почте."));
  world_->clock.advance(opener::kBound);
  ASSERT_TRUE(screen().waitFor("Ждём вас из браузера"));
  EXPECT_FALSE(model().loginError.has_value());
  QFile pid(pidFile);
  ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
  const pid_t browser = pid_t(pid.readAll().trimmed().toLongLong());
  // The browser is the person's: it runs on.
  EXPECT_EQ(::kill(browser, 0), 0);
  ::kill(browser, SIGTERM);
}

TEST_F(LoginScreenTest, TheSubscriptionLinkFormWithPasteAndItsProblems) {
  ASSERT_TRUE(screen().click("У меня есть ссылка подписки"));
  ASSERT_TRUE(screen().waitFor("Ссылка подписки"));
  type("http://example.com/sub");
  EXPECT_EQ(fieldText("link"), "http://example.com/sub");
  ASSERT_TRUE(screen().click("Войти")) << screen().dump().toStdString();
  ASSERT_TRUE(screen().waitFor("Это не похоже на ссылку подписки. Она начинается с https://"));
  shots("login-link-problem");

  // Paste with an empty clipboard empties the field.
  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(screen().click("Вставить"));
  ASSERT_TRUE(waitUntil([&] { return fieldText("link").isEmpty(); }));

  fake().link("mine", QJsonArray{testing::location("Германия")});
  QGuiApplication::clipboard()->setText("  " + fake().linkUrl(1, "mine") + " \n");
  ASSERT_TRUE(screen().click("Вставить"));
  ASSERT_TRUE(waitUntil([&] { return fieldText("link") == fake().linkUrl(1, "mine"); }));
  ASSERT_TRUE(screen().click("Войти"));
  ASSERT_TRUE(waitUntil([&] { return model().subUrl.has_value(); }));
  // The root puts the shell in its place.
  ASSERT_TRUE(screen().waitGone("Ссылка подписки"));
}

// A locked keyring asks for its password after the right code: the code's
// form stays, busy, until it answers; kept, the session is there after a
// restart; refused, the person is signed in and told it will not last.
class LoginKeyringTest : public LoginScreenTest {
 protected:
  void prepare(AppWorld& world) override {
    keyring_ = std::make_shared<AskingKeychain>(world.secrets);
    world.keychain = keyring_;
  }
  // The right code typed; the keyring asks.
  void codeTyped() {
    fake().addAccount(kEmail, QJsonObject{{"subs", QJsonArray{}}});
    ASSERT_TRUE(screen().click(kWays));
    ASSERT_TRUE(screen().waitFor("Вход по почте"));
    type(kEmail);
    QTest::keyClick(&screen().window(), Qt::Key_Return);
    ASSERT_TRUE(screen().waitFor("Код из письма"));
    type(fake().mailedCode(kEmail));
    ASSERT_TRUE(waitUntil([&] { return keyring_->asking(); }));
  }
  std::shared_ptr<AskingKeychain> keyring_;
};

const QString kNotKept = "Хранилище паролей не сохранило вход: после перезапуска приложения войдите снова.";

TEST_F(LoginKeyringTest, WhileTheKeyringAsksTheCodeFormStaysBusyAndAKeptSessionLasts) {
  codeTyped();
  screen().frame();
  EXPECT_TRUE(model().loginBusy);
  EXPECT_FALSE(model().session.has_value());
  EXPECT_TRUE(screen().shows("Код из письма"));
  EXPECT_FALSE(screen().shows("Вход по почте"));
  EXPECT_FALSE(screen().shows("Получить код"));
  EXPECT_FALSE(model().loginError.has_value());
  shots("login-keyring-asks");
  smallLarge("login-keyring-asks");

  keyring_->answer(true);
  ASSERT_TRUE(waitUntil([&] { return model().session.has_value(); }));
  ASSERT_TRUE(screen().waitGone("Код из письма"));
  EXPECT_EQ(world_->secrets->items.value("session"), *model().session);
  EXPECT_FALSE(model().note.has_value());
}

TEST_F(LoginKeyringTest, AKeyringThatRefusesLeavesTheSignInForThisRunAndSaysSo) {
  codeTyped();
  keyring_->answer(false);
  ASSERT_TRUE(waitUntil([&] { return model().session.has_value(); }));
  // The root puts the shell in the sign-in's place; the home page says it.
  ASSERT_TRUE(screen().waitFor(kNotKept)) << screen().dump().toStdString();
  EXPECT_FALSE(world_->secrets->items.contains("session"));
  EXPECT_FALSE(model().loginBusy);
  shots("login-keyring-refused");
  const QSize was = screen().window().size();
  screen().resize({896, 620});
  screen().setTextScale(1.5);
  EXPECT_TRUE(screen().shot("login-keyring-refused-896-1.5"));
  screen().setTextScale(1.0);
  screen().resize(was);
}

}  // namespace
}  // namespace kolv::test
