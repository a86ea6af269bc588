// The settings, help and diagnostics pages, the account rows and the news
// cards as a person meets them: the real model on the real store, the real
// kolvd, the service double, clicks on the real window under Xvfb.
// Screenshots go to $KOLV_SHOTS when set.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <gtest/gtest.h>

#include "account_double.h"
#include "app/service/connectivity.h"
#include "app/desktop/desktop.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "harness.h"
#include "screen.h"
#include "support.h"

namespace kolv::test {
namespace {

using kolv::testing::Opened;

using namespace std::chrono_literals;


// Each test seeds the service double and the stores, brings the window up through openSection or
// world.start(), acts with clicks and keys, then checks two sides: what the model holds and what
// the window shows. Most tests sign in through signedIn, which hands over account JSON and three
// places; the link-only tests store a subscription link instead. Data posted to the double must be
// there before the page that reads it opens. Results arrive asynchronously, so a test waits for a
// text or a model field before it checks that something else is absent.
QJsonObject location(const QString& remarks, int port) {
  return {{"remarks", remarks},
          {"outbounds",
           QJsonArray{QJsonDocument::fromJson(QByteArray::fromStdString(enginetest::vmessOutbound("proxy", port))).object(),
                      QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}}}},
          {"routing", QJsonObject{{"domainStrategy", "AsIs"}, {"rules", QJsonArray{}}}}};
}

// Days and autorenew vary while ok stays true and the status text stays the same, so zero days
// here still means a live subscription. A test that needs an ended one writes the object by hand
// with ok false, as the third subscription in AccountRowsForASignedInPerson does.
QJsonObject sub(const QString& uuid, const QString& name, int days, const QString& link, bool autorenew = false) {
  return {{"uuid", uuid}, {"name", name}, {"status_text", "Активна"}, {"url", link},
          {"ok", true},   {"days", days}, {"autorenew", autorenew}};
}

// The members are built in the order they are declared and destroyed in reverse: the screen holds
// on to the world, so it must come after it and go first. SetUp runs once all of them exist, which
// lets it use the port of page and the stores of world.
class Pages : public ::testing::Test {
 protected:
  // Runs before each test. The connectivity settings and the service are reached through static
  // calls and so are shared between tests: the page address is set again because the port belongs
  // to this fixture's own server, and the news reset is posted because some tests leave messages
  // and help data there.
  void SetUp() override {
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
    AppWorld::service().control("POST", "/news/reset", {});
    // The subscription address that the accounts in these tests carry. Its last part, k1, is also
    // what the diagnostics test looks for in the copied report, so changing it here means changing
    // it there.
    link = AppWorld::service().address(0) + "/sub/k1";
    world.storeText("consent", "2");
  }

  AppModel& model() { return world.model(); }

  // An account with these members of /api/app/me and a list of three places.
  void signedIn(const QJsonObject& me) {
    // These three places are what the settings row counts: "🌐 Авто" is the one mode and the two
    // flagged names are the countries, which gives "Стран: 2 · режимов: 1". Adding or renaming a
    // place breaks the tests that wait for that line.
    signIn(world, me,
           QJsonArray{location("🌐 Авто", dead), location("🇩🇪 Германия", dead), location("🇳🇱 Нидерланды", dead)});
  }
  // Twelve days is above the 5-day limit of the warning colours, so tests that use this account
  // see the ordinary look. The home card layout test also searches for the exact text "Осталось 12
  // дней".
  QJsonObject oneSub() {
    return {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}}},
            {"subs", QJsonArray{sub("u1", "Дом", 12, link)}}};
  }
  enginetest::HttpServer page{204};
  // Passed to location() as the port of the proxy outbound, so the places in the lists all point
  // at the same port and differ in their names alone.
  const enginetest::DeadPort dead;
  QString link;
  AppWorld world;
  // Pages are laid out at this size unless a test resizes the window. The sign-out test clicks at
  // the fixed point (10, 600), which has to stay inside the window and beside the dialog.
  Screen screen{world, QSize(1000, 1180)};
};

// --- settings -----------------------------------------------------------------------

TEST_F(Pages, SettingsSwitchesChangeTheModelAndTheAutostartFile) {
  signedIn(oneSub());
  ASSERT_TRUE(screen.openSection("Настройки"));
  ASSERT_TRUE(screen.waitFor("Запускать при входе в систему"));
  // Waiting for the counts means the server list has been loaded and drawn before the screenshots
  // and the clicks that follow.
  ASSERT_TRUE(screen.waitFor("Стран: 2 · режимов: 1 · только что"));
  EXPECT_TRUE(screen.shows("Что идёт через VPN"));
  // The tunnel is off: no note under the mode rows.
  EXPECT_FALSE(screen.shows("VPN включён: после выбора он переподключится сам."));
  EXPECT_TRUE(screen.shot("settings-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("settings-dark"));
  screen.setDark(false);

  // Start at login: a tap on the row, then on the switch.
  const QString entry = desktop::autostartPath();
  // Start at login writes a real file, so the path is checked first: it has to lie under the
  // XDG_CONFIG_HOME of the test run.
  EXPECT_TRUE(entry.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/")) << entry.toStdString();
  EXPECT_FALSE(QFileInfo::exists(entry));
  ASSERT_TRUE(screen.click("Значком рядом с часами, без окна"));
  ASSERT_TRUE(waitUntil([&] { return model().startsAtLogin; }));
  // The file is checked without a wait, straight after the model's flag. This holds the model to
  // an order: startsAtLogin may turn true only once the entry is on disk. Line for line the same
  // goes for switching off, where the file must be gone when the flag falls.
  ASSERT_TRUE(QFileInfo::exists(entry));
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("Exec="));
  // The text alone also matches the row's label, so the class name picks out the switch itself.
  // The pointer is kept across the next click, and the check after it reads the same item, which
  // shows that the switch follows the model without being made again.
  QQuickItem* startSwitch = screen.findAs("Запускать при входе в систему", "QQuickSwitch");
  ASSERT_TRUE(startSwitch);
  EXPECT_TRUE(startSwitch->property("checked").toBool());
  ASSERT_TRUE(screen.clickAt(startSwitch));
  ASSERT_TRUE(waitUntil([&] { return !model().startsAtLogin; }));
  EXPECT_FALSE(QFileInfo::exists(entry));
  EXPECT_FALSE(startSwitch->property("checked").toBool());

  // News: the switch and the row.
  ASSERT_TRUE(screen.shows("Уведомления о новостях сервиса и акциях"));
  // The switch turns news off and the row's second line turns it back on, so both click targets
  // are covered and the setting ends as it began. The second line changes its words with the
  // state, which is why each direction waits for a different text.
  ASSERT_TRUE(screen.clickAt(screen.findAs("Новости", "QQuickSwitch")));
  ASSERT_TRUE(screen.waitFor("Только важные сообщения и новые версии"));
  EXPECT_FALSE(model().newsOn());
  ASSERT_TRUE(screen.click("Только важные сообщения и новые версии"));
  ASSERT_TRUE(screen.waitFor("Уведомления о новостях сервиса и акциях"));
  EXPECT_TRUE(model().newsOn());

  // The mode: a tap on the other row; the selected one does nothing.
  EXPECT_FALSE(model().desktopProxy);
  ASSERT_TRUE(screen.click("Только системный прокси"));
  ASSERT_TRUE(waitUntil([&] { return model().desktopProxy; }));
  // The store writes on its own thread: the file follows.
  EXPECT_TRUE(waitUntil([&] { return world.storedText("desktop_mode") == QString("proxy"); }))
      << world.storedText("desktop_mode").value_or("none").toStdString();
  ASSERT_TRUE(screen.click("Только системный прокси"));
  // A predicate that is never true makes waitUntil a plain pause that still runs for its full
  // limit. There is no event to wait for when nothing should happen, so a wrong toggle gets 200 ms
  // to show itself before the mode is read again.
  waitUntil([] { return false; }, 200ms);
  EXPECT_TRUE(model().desktopProxy);

  // The bypass follows its row.
  const bool direct = model().ruDirect;
  // The starting value is read from the model rather than assumed, so the check is that the row
  // flips the setting, whichever way the default stands.
  ASSERT_TRUE(screen.click("Российские сайты напрямую"));
  ASSERT_TRUE(waitUntil([&] { return model().ruDirect != direct; }));
}

// Every busy indicator under item that shows.
int spinnersUnder(QQuickItem* item) {
  // In Qt Quick isVisible() is false when an ancestor is hidden, so a hidden item ends the walk
  // with 0 for its whole subtree. An indicator counts by being visible, whether or not it is
  // running: one that stopped turning but still takes up its place is counted too.
  int n = 0;
  if (!item->isVisible()) return 0;
  if (item->inherits("QQuickBusyIndicator") && item->parentItem()) ++n;
  for (QQuickItem* child : item->childItems()) n += spinnersUnder(child);
  return n;
}

TEST_F(Pages, TheRussianSitesSwitchWorksAndARefreshLeavesNoSpinner) {
  signedIn(oneSub());
  ASSERT_TRUE(screen.openSection("Настройки"));
  ASSERT_TRUE(screen.waitFor("Стран: 2 · режимов: 1 · только что"));
  // The row's switch is there and acts.
  QQuickItem* direct = screen.findAs("Российские сайты напрямую", "QQuickSwitch");
  ASSERT_TRUE(direct) << screen.dump().toStdString();
  const bool was = model().ruDirect;
  // The switch is compared with the model both before and after the click. A switch that flipped
  // by itself while the setting stayed the same would fail at the wait between the two checks.
  EXPECT_EQ(direct->property("checked").toBool(), was);
  ASSERT_TRUE(screen.clickAt(direct));
  ASSERT_TRUE(waitUntil([&] { return model().ruDirect != was; }));
  EXPECT_EQ(direct->property("checked").toBool(), !was);

  // A refresh shows its spinner while it runs and takes it away after.
  QQuickItem* row = screen.findAs("Обновить список серверов", "ServersRow");
  // The row is looked up once and kept, so the count of 0 before the first refresh and the counts
  // after each one are taken from the same item.
  ASSERT_TRUE(row);
  EXPECT_EQ(spinnersUnder(row), 0);
  // Two rounds, because the second refresh starts from whatever the first one left behind. The
  // text with "только что" is awaited before counting, so the row has already gone back to its
  // resting look.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(screen.click("Обновить список серверов"));
    ASSERT_TRUE(waitUntil([&] { return !model().refreshing; }));
    ASSERT_TRUE(screen.waitFor("Стран: 2 · режимов: 1 · только что"));
    EXPECT_EQ(spinnersUnder(row), 0) << "after refresh " << i + 1;
  }
}

TEST_F(Pages, AFailedStartAtLoginLeavesTheSwitchAsTheModelReadsIt) {
  signedIn(oneSub());
  // A file where the autostart folder should be: the entry cannot be written.
  const QString folder = QFileInfo(desktop::autostartPath()).path();
  // The parent folder has to exist before the blocking file can be created in it. The inner block
  // then closes the file, leaving an ordinary file under the name that the autostart folder needs.
  QDir().mkpath(QFileInfo(folder).path());
  {
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(screen.openSection("Настройки"));
  ASSERT_TRUE(screen.waitFor("Запускать при входе в систему"));
  QQuickItem* startSwitch = screen.findAs("Запускать при входе в систему", "QQuickSwitch");
  ASSERT_TRUE(screen.clickAt(startSwitch));
  // A switch may flip at the tap itself, before the write has failed, so the test waits for it to
  // come back to off. The pause after that catches a late change that would turn it on again.
  ASSERT_TRUE(waitUntil([&] { return !startSwitch->property("checked").toBool(); }));
  waitUntil([] { return false; }, 300ms);
  EXPECT_FALSE(model().startsAtLogin);
  EXPECT_FALSE(startSwitch->property("checked").toBool());
  // Frees the name, so that whatever uses the same config folder next can create the autostart
  // folder there.
  QFile::remove(folder);
}

TEST_F(Pages, SignOutOnlyAfterItsQuestion) {
  signedIn(oneSub());
  ASSERT_TRUE(screen.openSection("Настройки"));
  ASSERT_TRUE(screen.waitFor("Выйти"));
  // "Отмена", Escape and a click outside all leave the person signed in.
  for (const char* way : {"cancel", "escape", "outside"}) {
    // The three ways run in one test, each opening the question afresh. The trace names the way in
    // a failure message, since the checks before and after the branch are shared.
    SCOPED_TRACE(way);
    ASSERT_TRUE(screen.click("Выйти"));
    ASSERT_TRUE(screen.waitFor("Выйти из приложения?"));
    EXPECT_TRUE(screen.shows("VPN отключится. Подписка останется в аккаунте: войдите снова, и всё вернётся."));
    if (QString(way) == "cancel") {
      if (!screen.shows("Отмена")) ADD_FAILURE() << screen.dump().toStdString();
      screen.shot("signout-question-light");
      screen.setDark(true);
      screen.shot("signout-question-dark");
      screen.setDark(false);
      ASSERT_TRUE(screen.click("Отмена"));
    } else if (QString(way) == "escape") {
      screen.key(Qt::Key_Escape);
    } else {
      // A point at the left edge of a 1000 pixel wide window, well away from the dialog. The click
      // goes to the window and not to an item, since what it hits is the area outside the
      // question.
      QTest::mouseClick(&screen.window(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 600));
    }
    ASSERT_TRUE(screen.waitGone("Выйти из приложения?"));
    // Its buttons go with it (they fade out a little later).
    ASSERT_TRUE(waitUntil([&] { return !screen.findAs("Отмена", "QQuickButton"); }));
    // Checked after the question and its buttons are gone, so a sign-out set off by closing the
    // dialog would have had that long to show.
    EXPECT_TRUE(model().session.has_value());
  }
  ASSERT_TRUE(screen.click("Выйти"));
  ASSERT_TRUE(screen.waitFor("Выйти из приложения?"));
  // The dialog's own button, not the row under it.
  QQuickItem* yes = screen.findAs("Выйти", "QQuickButton");
  ASSERT_TRUE(yes);
  ASSERT_TRUE(screen.clickAt(yes));
  ASSERT_TRUE(waitUntil([&] { return !model().session; }, 20s));
}

// --- news cards ---------------------------------------------------------------------

TEST_F(Pages, TheUrgentCardOffersItsLinkOnlyForHttps) {
  // Collects the addresses handed to the desktop's opener instead of letting a browser start. It
  // is created before the page is used, so no address opened by the test escapes it.
  Opened opened;
  signedIn(oneSub());
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  // The cases cover the address and the shape of the data. An https address gives a button; http,
  // tg and a number in place of a text do not. The title 2024 is a number and is shown as text,
  // and a notice with no title falls back to "Важное сообщение".
  struct Case {
    QJsonObject notice;
    QString title;
    bool button;
  } cases[] = {
      {{{"title", "Плановые работы"}, {"text", "Ночью"}, {"url", "https://kolv.example/status"}}, "Плановые работы", true},
      {{{"title", "Без защиты"}, {"url", "http://kolv.example/status"}}, "Без защиты", false},
      {{{"title", "Чат"}, {"url", "tg://resolve?domain=kolv"}}, "Чат", false},
      {{{"title", 2024}, {"url", 5}}, "2024", false},
      {{{"text", "Без заголовка"}}, "Важное сообщение", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    // The notice is put straight into the model, without the service, so notify() is needed to
    // tell the window that something changed.
    model().urgent = c.notice;
    model().notify();
    ASSERT_TRUE(screen.waitFor(c.title));
    // waitFor returns as soon as the title is there. The pause gives the button of the previous
    // case time to go: the second case follows one that had a button and expects none.
    waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(screen.shows("Подробнее"), c.button);
  }
  // The loop ends on a notice without a button, so the first one is put back for the screenshots
  // and the click.
  model().urgent = cases[0].notice;
  model().notify();
  ASSERT_TRUE(screen.waitFor("Подробнее"));
  EXPECT_TRUE(screen.shot("urgent-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("urgent-dark"));
  ASSERT_TRUE(screen.click("Подробнее"));
  ASSERT_TRUE(waitUntil([&] { return opened.urls() == QStringList{"https://kolv.example/status"}; }));
  // Closing it is the model's.
  ASSERT_TRUE(screen.click("Закрыть"));
  ASSERT_TRUE(waitUntil([&] { return !model().urgent; }));
  ASSERT_TRUE(screen.waitGone("Плановые работы"));
}

TEST_F(Pages, AMessageCardFoldsItsTextToThreeLinesUntilTapped) {
  QStringList ten;
  for (int i = 1; i <= 10; ++i) ten << QStringLiteral("Строка %1").arg(i);
  // Posted before world.start(), so the message is already waiting when the app first asks for
  // news. The action and target pair is what the card's button carries out at the end: section
  // with help leads to the help page.
  AppWorld::service().control(
      "POST", "/news/messages",
      {{"messages", QJsonArray{QJsonObject{{"id", 5}, {"title", "Новые серверы"}, {"text", ten.join('\n')},
                                           {"action", "section"}, {"target", "help"}}}}});
  signedIn(oneSub());
  world.start();
  ASSERT_TRUE(screen.waitFor("Новые серверы", 20s));
  // The card is found by all ten lines joined, which works while it is folded because the item
  // keeps its full text and cuts only what it draws. Hence the two checks: lineCount gives the
  // lines drawn, 3 and then 10, and truncated says whether some are left out.
  QQuickItem* body = screen.findAs(ten.join('\n'), "MutedText");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->property("lineCount").toInt(), 3);
  EXPECT_TRUE(body->property("truncated").toBool());
  EXPECT_TRUE(screen.shows("Открыть"));
  EXPECT_TRUE(screen.shot("message-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("message-dark"));
  ASSERT_TRUE(screen.clickAt(body));
  ASSERT_TRUE(waitUntil([&] { return body->property("lineCount").toInt() == 10; }));
  EXPECT_FALSE(body->property("truncated").toBool());
  EXPECT_TRUE(screen.shot("message-unfolded-dark"));
  ASSERT_TRUE(screen.clickAt(body));
  ASSERT_TRUE(waitUntil([&] { return body->property("lineCount").toInt() == 3; }));
  // Its button acts on it: the help section, and the card goes.
  ASSERT_TRUE(screen.click("Открыть"));
  ASSERT_TRUE(screen.waitGone("Новые серверы"));
  ASSERT_TRUE(screen.waitFor("Не подключается?"));
}

// --- diagnostics --------------------------------------------------------------------

TEST_F(Pages, DiagnosticsChecksThenCopiesTheReportAndOpensSupport) {
  Opened opened;
  signedIn(oneSub());
  // A mirror that never answers holds the check until its limit passes.
  AppWorld::service().setMode(1, "stall");
  ASSERT_TRUE(screen.openSection("Настройки"));
  ASSERT_TRUE(screen.waitFor("Стран: 2 · режимов: 1 · только что"));
  ASSERT_TRUE(screen.click("Диагностика"));
  ASSERT_TRUE(screen.waitFor("Скопировать и написать в поддержку"));
  QQuickItem* copy = screen.findAs("Скопировать и написать в поддержку", "QQuickButton");
  QQuickItem* again = screen.findAs("Проверить ещё раз", "IconButton");
  ASSERT_TRUE(copy && again);
  EXPECT_FALSE(copy->isEnabled());
  EXPECT_FALSE(again->isEnabled());
  EXPECT_TRUE(screen.shows("Проверяем связь с серверами KOLV. В отчёте нет ваших ссылок и адресов: его можно спокойно отправить поддержке."));
  EXPECT_TRUE(screen.shot("diagnostics-checking-light"));
  // Waiting until one probe is left lets the others finish with real answers. Moving the clock
  // earlier could end those by their limit as well, and the report would then depend on timing.
  ASSERT_TRUE(waitUntil([&] { return model().probesOut == 1; }, 20s));
  // The app's limits run on the world's clock, so ten seconds pass at once and the stalled probe
  // gives up without a real wait.
  world.clock.advance(10s);
  ASSERT_TRUE(waitUntil([&] { return copy->isEnabled(); }, 20s));
  EXPECT_TRUE(again->isEnabled());
  QQuickItem* report = screen.find("Отчёт");
  ASSERT_TRUE(report);
  const QString shown = report->property("text").toString();
  EXPECT_TRUE(shown.contains("Вход: аккаунт") || shown.contains("Вход:")) << shown.toStdString();
  EXPECT_TRUE(screen.shot("diagnostics-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("diagnostics-dark"));

  ASSERT_TRUE(screen.clickAt(copy));
  ASSERT_TRUE(screen.waitFor("Отчёт скопирован. Вставьте его в сообщение поддержке."));
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(copied.startsWith("KOLV ")) << copied.toStdString();
  EXPECT_TRUE(copied.contains("\nВремя: ")) << copied.toStdString();
  // The report on the page may hold markup, but the clipboard must get plain text: it starts with
  // "KOLV ", has the time on a line of its own and contains no paragraph tag. The next check makes
  // sure the last part of the subscription link has not slipped in.
  EXPECT_FALSE(copied.contains("<p")) << copied.toStdString();
  EXPECT_FALSE(copied.contains("k1"));
  // One button does two things: it fills the clipboard and opens the support address. The full
  // list is compared, so a second opened address would fail the test too.
  ASSERT_TRUE(waitUntil([&] { return opened.urls() == QStringList{model().supportUrl()}; }));
  EXPECT_TRUE(screen.shot("diagnostics-copied-dark"));

  // Again: the spinner until the new report.
  ASSERT_TRUE(screen.clickAt(again));
  // Both buttons must be disabled again before the test goes on. Without this wait the later wait
  // for the enabled copy button could be met by the state of the first check.
  ASSERT_TRUE(waitUntil([&] { return !copy->isEnabled() && !again->isEnabled(); }));
  EXPECT_FALSE(screen.shows("Отчёт"));
  ASSERT_TRUE(waitUntil([&] { return model().probesOut == 1; }, 20s));
  world.clock.advance(10s);
  ASSERT_TRUE(waitUntil([&] { return copy->isEnabled(); }, 20s));
  EXPECT_TRUE(screen.shows("Отчёт"));
}

TEST_F(Pages, ALateReportChangesNothingAndReopeningChecksAgain) {
  signedIn(oneSub());
  AppWorld::service().setMode(1, "stall");
  ASSERT_TRUE(screen.openSection("Настройки"));
  ASSERT_TRUE(screen.waitFor("Диагностика"));
  ASSERT_TRUE(screen.click("Диагностика"));
  ASSERT_TRUE(screen.waitFor("Скопировать и написать в поддержку"));
  ASSERT_TRUE(waitUntil([&] { return model().probesOut == 1; }, 20s));
  // The page is left while one probe is still out, so its result arrives when there is no
  // diagnostics page to show it.
  ASSERT_TRUE(screen.clickAt(screen.findAs("Назад", "IconButton")));
  ASSERT_TRUE(screen.waitGone("Скопировать и написать в поддержку"));
  world.clock.advance(10s);
  // The count reaching 0 proves that the late result has really come in. Only then does it mean
  // something that the settings page is still the one on show.
  ASSERT_TRUE(waitUntil([&] { return model().probesOut == 0; }, 20s));
  EXPECT_TRUE(screen.shows("Запускать при входе в систему"));
  ASSERT_TRUE(screen.click("Диагностика"));
  ASSERT_TRUE(screen.waitFor("Скопировать и написать в поддержку"));
  // The button is disabled right after reopening, so the page has begun a new check and does not
  // offer the report that arrived while it was closed.
  EXPECT_FALSE(screen.findAs("Скопировать и написать в поддержку", "QQuickButton")->isEnabled());
}

// --- help ---------------------------------------------------------------------------

TEST_F(Pages, HelpShowsStepsSupportGuidesAndTheBlog) {
  Opened opened;
  QJsonObject me = oneSub();
  // The unread count is what brings up "Есть ответ" in the list of texts below, and the support
  // address gives the Telegram row its link.
  me.insert("support_unread", 1);
  me.insert("support", "https://t.me/kolv_help");
  signedIn(me);
  QJsonArray blog;
  for (int i = 1; i <= 10; ++i)
    blog.append(QJsonObject{{"url", QStringLiteral("https://kolv.example/blog/%1").arg(i)},
                            {"title", QStringLiteral("Статья %1").arg(i)},
                            {"tag", i == 2 ? "" : "Новости"},
                            {"date", i == 2 ? 0 : 1'700'000'000}});
  // The last guide is a string where an object is expected; the two good ones must still appear.
  // The second article has an empty tag and a zero date, which is how the double says that neither
  // is known.
  AppWorld::service().control(
      "POST", "/news/help",
      {{"guides", QJsonArray{QJsonObject{{"url", "https://kolv.example/guide/tv/abroad/"}, {"title", "На телевизоре"}, {"text", "Android TV"}},
                             QJsonObject{{"url", "https://kolv.example/abroad/"}, {"title", "За границей"}},
                             "not a map"}},
       {"blog", blog},
       {"blog_url", "https://kolv.example/blog"}});
  ASSERT_TRUE(screen.openSection("Помощь"));
  ASSERT_TRUE(screen.waitFor("Не подключается?"));
  // Another place in use than "Авто": the button to choose it.
  ASSERT_TRUE(waitUntil([&] { return model().subData != nullptr; }));
  model().chooseLocation("🇩🇪 Германия");
  ASSERT_TRUE(screen.waitFor("Выбрать «Авто»"));
  for (const char* text : {"Обновите список серверов", "Выберите «Авто»", "Смените сеть", "Проверьте подписку",
                           "Обновить список", "Выбрать «Авто»", "Не помогло", "Диагностика",
                           "Написать в поддержку", "Есть ответ", "Поддержка в Telegram", "Как пользоваться",
                           "Как подключиться", "Режимы и страны", "Подписки и устройства"})
    EXPECT_TRUE(screen.shows(text)) << text;
  ASSERT_TRUE(screen.waitFor("На телевизоре"));
  ASSERT_TRUE(screen.waitFor("Блог KOLV"));
  EXPECT_TRUE(screen.shows("За границей"));
  // The guides' icons by their addresses: the TV before the aeroplane.
  EXPECT_EQ(screen.findAs("На телевизоре", "RowItem")->property("icon").toString(), "tv");
  EXPECT_EQ(screen.findAs("За границей", "RowItem")->property("icon").toString(), "flight_takeoff");
  EXPECT_TRUE(screen.shot("help-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("help-dark"));
  screen.setDark(false);
  // Six articles of ten, then the whole blog; the one without tag and date
  // has no meta line.
  screen.reveal("Все статьи");
  EXPECT_TRUE(screen.shows("Статья 6"));
  // Searched by class and not by visible text: the seventh article must not exist as an item at
  // all, which is stronger than being scrolled out of sight.
  EXPECT_FALSE(screen.findAs("Статья 7", "Article"));
  EXPECT_TRUE(screen.shows("Все статьи"));
  EXPECT_EQ(screen.findAs("Статья 2", "Article")->property("meta").toString(), "");
  // Only the tag and the separator are compared. The date that follows is left out of the check.
  EXPECT_TRUE(screen.findAs("Статья 1", "Article")->property("meta").toString().startsWith("Новости · "));
  EXPECT_TRUE(screen.shot("help-blog-light"));
  screen.reveal("Не подключается?");

  // Guides open and close by their title.
  const QString first = "Нажмите большую кнопку в разделе «VPN».";
  EXPECT_FALSE(screen.shows(first));
  ASSERT_TRUE(screen.click("Как подключиться"));
  ASSERT_TRUE(screen.waitFor(first));
  ASSERT_TRUE(screen.click("Как подключиться"));
  ASSERT_TRUE(screen.waitGone(first));

  // "Авто" becomes the place in use, and its button goes.
  ASSERT_TRUE(screen.click("Выбрать «Авто»"));
  // The model keeps the full name with its globe sign, while the button's label says only "Авто".
  ASSERT_TRUE(waitUntil([&] { return model().chosenLocation == QString("🌐 Авто"); }));
  ASSERT_TRUE(screen.waitGone("Выбрать «Авто»"));

  // The outside links go to the system; each opener runs as a process of its
  // own, so each is awaited before the next click to keep their order.
  ASSERT_TRUE(screen.click("Поддержка в Telegram"));
  ASSERT_TRUE(waitUntil([&] { return opened.urls().size() == 1; }));
  screen.reveal("Все статьи");
  ASSERT_TRUE(screen.click("Все статьи"));
  ASSERT_TRUE(waitUntil([&] { return opened.urls().size() == 2; }));
  ASSERT_TRUE(screen.click("Статья 1"));
  ASSERT_TRUE(waitUntil([&] { return opened.urls().size() == 3; }));
  EXPECT_EQ(opened.urls(), (QStringList{"https://t.me/kolv_help", "https://kolv.example/blog",
                                        "https://kolv.example/blog/1"}));
}

// The help data and the account data are the service's: only their https
// addresses open, and the support's Telegram name. One that the desktop
// cannot open says so.
TEST_F(Pages, HelpLinksOpenOnlyOverHttpsAndOneTheDesktopCannotOpenSaysSo) {
  Opened opened;
  QJsonObject me = oneSub();
  // The same tg scheme appears twice with different outcomes: as the support address it opens, as
  // the blog address below it is refused. The rule hangs on which field the address comes from and
  // not on the scheme alone.
  me.insert("support", "tg://resolve?domain=kolv_help");
  signedIn(me);
  // One address of each refused kind: plain http, mailto with an attachment, a store link and tg.
  // The single https guide is there to show that the page can still open something.
  AppWorld::service().control(
      "POST", "/news/help",
      {{"guides", QJsonArray{QJsonObject{{"url", "http://kolv.example/guide/plain/"}, {"title", "Без защиты"}},
                             QJsonObject{{"url", "mailto:a@kolv.example?attach=file:///root/.ssh/id_rsa"},
                                         {"title", "Письмом"}},
                             QJsonObject{{"url", "market://details?id=kolv"}, {"title", "Из магазина"}},
                             QJsonObject{{"url", "https://kolv.example/guide/tv/"}, {"title", "На телевизоре"}}}},
       {"blog", QJsonArray{QJsonObject{{"url", "http://kolv.example/blog/1"}, {"title", "Статья без защиты"}}}},
       {"blog_url", "tg://resolve?domain=kolv_blog"}});
  ASSERT_TRUE(screen.openSection("Помощь"));
  ASSERT_TRUE(screen.waitFor("Блог KOLV", 20s));
  // The support's Telegram name opens in its own program.
  ASSERT_TRUE(screen.tap("Поддержка в Telegram"));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  EXPECT_EQ(opened.urls(), QStringList{"tg://resolve?domain=kolv_help"});
  for (const char* refused : {"Без защиты", "Письмом", "Из магазина", "Статья без защиты", "Все статьи"}) {
    SCOPED_TRACE(refused);
    ASSERT_TRUE(screen.tap(refused));
  }
  // Refused: nothing opens and nothing is said.
  ASSERT_TRUE(screen.tap("На телевизоре"));
  // The https guide serves as the marker for the refused taps before it. Once its address arrives,
  // the exact list is compared, so an address let through earlier would stand between the two
  // expected ones.
  ASSERT_TRUE(waitUntil([&] { return opened.urls().size() > 1; }));
  EXPECT_EQ(opened.urls(), (QStringList{"tg://resolve?domain=kolv_help", "https://kolv.example/guide/tv/"}));
  EXPECT_FALSE(screen.shows("Не удалось открыть браузер"));

  // A second opener takes over from the first one. It still records the address, as the check
  // below shows, but exits with an error, and that is what makes the app report the failure.
  Opened noBrowser("exit 4");
  ASSERT_TRUE(screen.tap("На телевизоре"));
  ASSERT_TRUE(screen.waitFor("Не удалось открыть браузер", 60s)) << screen.dump().toStdString();
  EXPECT_EQ(noBrowser.urls(), QStringList{"https://kolv.example/guide/tv/"});
  EXPECT_TRUE(screen.shot("help-no-browser-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("help-no-browser-dark"));
  screen.setDark(false);
  // The small window and the large text come last, because the earlier steps rely on the fixture's
  // size and on normal text.
  screen.resize({896, 620});
  screen.setTextScale(1.5);
  EXPECT_TRUE(screen.shot("help-no-browser-896-1.5"));
}

TEST_F(Pages, HelpByLinkOnlyHasTwoRowsAndNoSubscriptionMeansNoRefresh) {
  // A stored link and no session: this is the state of a person who came in by a link. The double
  // must know k1 as well, or there would be no server list behind the link.
  world.storeSecret("sub_url", AppWorld::service().address(0) + "/sub/k1");
  testing::AccountDouble(AppWorld::service()).link("k1", QJsonArray{location("🇩🇪 Германия", dead)});
  ASSERT_TRUE(screen.openSection("Помощь"));
  ASSERT_TRUE(screen.waitFor("Не помогло"));
  EXPECT_TRUE(screen.shows("Диагностика"));
  EXPECT_TRUE(screen.shows("Написать в поддержку"));
  EXPECT_FALSE(screen.shows("Поддержка в Telegram"));
  EXPECT_FALSE(screen.shows("Обращение прямо из приложения"));
  // No "Авто" in the list: no button for it.
  ASSERT_TRUE(waitUntil([&] { return model().subData != nullptr; }));
  EXPECT_FALSE(screen.shows("Выбрать «Авто»"));
  EXPECT_TRUE(screen.shot("help-link-light"));
}

// --- account rows -------------------------------------------------------------------

const QByteArray kAccountRows = R"(
import QtQuick
import Kolv
Flickable {
    y: 32
    height: parent.height - 32
    width: parent.width
    contentHeight: column.implicitHeight
    Column {
        id: column
        x: 16
        width: parent.width - 32
        spacing: 22
        AccountCard {}
        SubsBlock {}
        WalletBlock {}
        ExtrasBlock { visible: has }
        Rows { width: parent.width; CabinetRow {} }
    }
}
)";

// The three subscriptions cover the states of a row: 12 days with automatic renewal, 3 days left,
// and one that has ended. The last has an empty name and is shown as "Подписка", and ok false
// makes its line "Закончилась" whatever its status text says.
TEST_F(Pages, AccountRowsForASignedInPerson) {
  QJsonObject me{{"account", QJsonObject{{"name", "ольга"}, {"email", "olga@example.ru"}, {"tg", true},
                                         {"balance", 350}}},
                 {"subs", QJsonArray{sub("u1", "Дом", 12, link, true), sub("u2", "Работа", 3, link),
                                     QJsonObject{{"uuid", "u3"}, {"name", ""}, {"status_text", "Приостановлена"},
                                                 {"url", link}, {"ok", false}, {"days", 0}}}}};
  signedIn(me);
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(waitUntil([&] { return model().subs.size() == 3; }));
  ASSERT_TRUE(screen.openOver(kAccountRows));
  ASSERT_TRUE(screen.waitFor("Подписки"));
  for (const char* text : {"ольга", "Дом", "Работа", "Подписка", "Осталось 12 дней · автопродление",
                           "Осталось 3 дня", "Закончилась", "Кошелёк и бонусы", "Баланс",
                           "Пригласить и подарить", "Промокоды", "Личный кабинет"})
    EXPECT_TRUE(screen.shows(text)) << text;
  // The card's second line: the e-mail, then the Telegram mark.
  ASSERT_TRUE(model().hasTelegram());
  EXPECT_EQ(model().balance(), 350);
  EXPECT_TRUE(screen.shows("olga@example.ru · Telegram привязан"));
  // The avatar letter is the first letter of the name in upper case: "ольга" gives "О".
  EXPECT_TRUE(screen.shows("О"));
  // Two need attention: 3 days left and the ended one.
  const QList<QQuickItem*> renew = screen.collect("Продлить");
  // The search by text can also return the label inside a button, so only the buttons themselves
  // are counted.
  EXPECT_EQ(std::count_if(renew.begin(), renew.end(), [](QQuickItem* i) { return i->inherits("QQuickButton"); }), 2);
  EXPECT_TRUE(screen.shows("Подключаться с этой подпиской"));
  EXPECT_TRUE(screen.shot("account-rows-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("account-rows-dark"));

  // The radio makes another subscription current.
  const QList<QQuickItem*> others = screen.collect("Выбрать для этого устройства");
  // Three subscriptions, one of them current, leave two that can be chosen. The first of these is
  // the second in the account's list, so the click must make u2 the chosen one.
  ASSERT_EQ(others.size(), 2);
  ASSERT_TRUE(screen.clickAt(others.first()));
  ASSERT_TRUE(waitUntil([&] { return model().chosenSub == QString("u2"); }));
}

// The account chip's line turns red at 3 days left and amber up to 5.
TEST_F(Pages, TheAccountChipsColourByDaysLeft) {
  signedIn(QJsonObject{{"account", QJsonObject{{"name", "Ольга"}}},
                       {"subs", QJsonArray{sub("u1", "Дом", 3, link)}}});
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  // A refresh still running could bring the first account data back over a later case, so the test
  // starts once none is under way.
  ASSERT_TRUE(waitUntil([&] { return model().subs.size() == 1 && !model().refreshRun; }));
  const QColor error("#b42318"), warn("#9a6700");  // the light scheme's
  const struct {
    // The days sit on both sides of each limit: 3 and 4 for red to amber, 5 and 6 for amber to
    // neither. Zero is added because a live subscription on its last day must count as urgent and
    // not as having no value.
    int days;
    std::optional<QColor> colour;  // none: neither of those
  } cases[] = {{3, error}, {4, warn}, {5, warn}, {6, std::nullopt}, {0, error}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    testing::AccountDouble(AppWorld::service())
        .addAccount("olga@example.ru",
                    QJsonObject{{"account", QJsonObject{{"name", "Ольга"}}},
                                {"subs", QJsonArray{sub("u1", "Дом", c.days, link)}}},
                    {}, {}, "s-1");
    // The account was just registered again under the same e-mail and session with new days. The
    // model knows nothing of that until it reloads, and await holds the test until the reload has
    // finished.
    await(model().reloadMeAsync());
    // Looked up again in each round, since new account data may replace the chip. Its colour is
    // not a property of its own but an entry in the status map.
    QQuickItem* chip = screen.findAs("Подписки", "AccountChip");
    ASSERT_TRUE(chip) << screen.dump().toStdString();
    const QColor colour = chip->property("status").toMap().value("color").value<QColor>();
    if (c.colour) {
      EXPECT_EQ(colour, *c.colour) << colour.name().toStdString();
    } else {
      EXPECT_NE(colour, error);
      EXPECT_NE(colour, warn);
    }
  }
}

// The home page's subscription card by days left: its main line in the
// error colour up to 3 days, the warn colour at 4 and 5, the text colour
// after, with the accent button up to 5; and the subscriptions panel's line
// in the error colour up to 3 days.
TEST_F(Pages, TheHomeCardAndThePanelColourByDaysLeft) {
  signedIn(QJsonObject{{"account", QJsonObject{{"name", "Ольга"}}}, {"subs", QJsonArray{sub("u1", "Дом", 3, link)}}});
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  ASSERT_TRUE(waitUntil([&] { return model().subs.size() == 1 && !model().refreshRun; }));
  // The light scheme's.
  const QColor error("#b42318"), warn("#9a6700"), text("#0b0b0f"), muted("#66666c");
  // The panel stays open over the card; both follow each reload.
  ASSERT_TRUE(screen.tap("Подписки"));
  // The panel's row is awaited once before the cases, so every round can compare the card and the
  // panel for the same reload.
  ASSERT_TRUE(waitUntil([&] { return screen.findAs("Дом", "RowItem") != nullptr; })) << screen.dump().toStdString();
  // The two colours part at 4 and 5 days: the card is amber there while the panel's line is
  // already muted. At 6 days the card's button turns plain, and at 0 the card says "Заканчивается
  // сегодня" instead of a count.
  const struct {
    int days;
    const char* line;
    QColor card;
    const char* button;
    QColor panel;
  } cases[] = {{2, "Осталось 2 дня", error, "filled", error}, {3, "Осталось 3 дня", error, "filled", error},
               {4, "Осталось 4 дня", warn, "filled", muted},  {5, "Осталось 5 дней", warn, "filled", muted},
               {6, "Осталось 6 дней", text, "plain", muted},   {0, "Заканчивается сегодня", error, "filled", error}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    testing::AccountDouble(AppWorld::service())
        .addAccount("olga@example.ru",
                    QJsonObject{{"account", QJsonObject{{"name", "Ольга"}}}, {"subs", QJsonArray{sub("u1", "Дом", c.days, link)}}},
                    {}, {}, "s-1");
    await(model().reloadMeAsync());
    QQuickItem* line = screen.findAs(QString::fromUtf8(c.line), "HeadText");
    ASSERT_TRUE(line) << screen.dump().toStdString();
    EXPECT_EQ(line->property("color").value<QColor>(), c.card) << line->property("color").value<QColor>().name().toStdString();
    QQuickItem* button = screen.findAs("Продлить", "KitButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->property("kind").toString(), QString(c.button));

    // The panel's row, made again for the new data.
    QQuickItem* row = nullptr;
    // The old row may still be found for a moment, so the row counts only once its line begins
    // with the new number of days. The panel keeps to the count even at zero, where the card uses
    // words of its own.
    ASSERT_TRUE(waitUntil([&] {
      row = screen.findAs("Дом", "RowItem");
      return row && row->property("subtitle").toString().startsWith("Осталось " + shop_data::days(c.days));
    })) << screen.dump().toStdString();
    EXPECT_EQ(row->property("subtitleColor").value<QColor>(), c.panel)
        << row->property("subtitleColor").value<QColor>().name().toStdString();
  }
}

// The home card puts its button beside the texts from 240 times the text
// scale wide, under them below that.
TEST_F(Pages, TheHomeCardsButtonGoesUnderItsTextsBelow240TimesTheTextScale) {
  signedIn(oneSub());
  world.start();
  ASSERT_TRUE(screen.waitFor("Осталось 12 дней"));
  // At scale 1.0 the limit is 240 and at 1.5 it is 360, so the widths tried are 240 and 239, then
  // 360 and 359: the last one beside and the first one under.
  for (const double scale : {1.0, 1.5}) {
    SCOPED_TRACE(scale);
    screen.setTextScale(scale);
    QQuickItem* button = screen.findAs("Продлить", "KitButton");
    ASSERT_NE(button, nullptr);
    // Climbs from the button to the card that holds it. The class is matched by its beginning
    // because Qt adds a suffix to the class names of types written in QML.
    QQuickItem* card = button;
    while (card && !QByteArray(card->metaObject()->className()).startsWith("SubCard")) card = card->parentItem();
    ASSERT_NE(card, nullptr);
    QQuickItem* line = screen.findAs("Осталось 12 дней", "HeadText");
    ASSERT_NE(line, nullptr);
    // Each item's own coordinates start at its parent, so the boxes are moved into the scene
    // before they are compared.
    const auto box = [](const QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); };
    for (const double width : {240 * scale, 240 * scale - 1}) {
      SCOPED_TRACE(width);
      card->setWidth(width);
      // The new width reaches the children when the window lays out its next frame; positions read
      // before that would be those of the old width.
      screen.frame();
      const bool beside = width >= 240 * scale;
      // Beside means that the button starts above the bottom edge of the text line; under means
      // that it starts at that edge or lower. The two checks after it keep the button inside the
      // card, with half a pixel allowed for rounding.
      EXPECT_EQ(box(button).top() < box(line).bottom(), beside)
          << "button at " << box(button).top() << ", text to " << box(line).bottom();
      EXPECT_LE(box(button).right(), box(card).right() + 0.5);
      EXPECT_LE(box(button).bottom(), box(card).bottom() + 0.5);
    }
  }
}

// Without a subscription the disc opens the shop and the tunnel stays off.
TEST_F(Pages, TheDiscWithoutASubscriptionOpensTheShop) {
  signedIn(QJsonObject{{"account", QJsonObject{{"name", "Ольга"}}}, {"subs", QJsonArray{}}});
  world.start();
  ASSERT_TRUE(screen.waitFor("Сначала оформите подписку"));
  ASSERT_TRUE(waitUntil([&] { return model().noSub(); }));
  ASSERT_TRUE(screen.tap("Подключить VPN"));
  QQuickItem* stack = screen.named("vpnStack");
  ASSERT_NE(stack, nullptr);
  // A depth of 2 means one page lies on top of the home page. Waiting for the window to settle as
  // well makes sure the page change is complete.
  EXPECT_TRUE(waitUntil([&] { return stack->property("depth").toInt() == 2 && screen.settled(); }));
  EXPECT_EQ(model().vpnStatus.state, QString("off"));
  // A connection attempt could begin a little after the tap, so the state is read again after a
  // pause.
  waitUntil([] { return false; }, 300ms);
  EXPECT_EQ(model().vpnStatus.state, QString("off"));
}

// A target that needs the account data waits for it; the sections that need
// none open at once.
TEST_F(Pages, TargetsWaitForTheAccountData) {
  signedIn(QJsonObject{{"account", QJsonObject{{"name", "Ольга"}}},
                       {"subs", QJsonArray{sub("u1", "Дом", 20, link)}}});
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(waitUntil([&] { return model().me && !model().refreshRun; }));
  // A copy of the account data, since each case takes the model's own away and has to give it
  // back.
  const QJsonObject data = *model().me;
  const struct {
    const char* target;
    bool waits;
  } cases[] = {{"balance", true}, {"support", true}, {"help", false}, {"settings", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    model().me.reset();
    model().target = QString::fromLatin1(c.target);
    model().notify();
    if (c.waits) {
      // The target must still be set when the 300 ms are over: no page has taken it up without the
      // data. Giving the data back, with a notify, is then what releases it.
      EXPECT_FALSE(waitUntil([&] { return !model().target; }, std::chrono::milliseconds(300)));
      model().me = data;
      model().notify();
    }
    // A page that has acted on the target clears it, so the empty field is the sign that the
    // target was carried out.
    ASSERT_TRUE(waitUntil([&] { return !model().target; }));
    // The cases that do not wait have run without account data, so it is restored here for the
    // next one. Escape then closes what the target may have opened.
    model().me = data;
    screen.key(Qt::Key_Escape);
  }
}

TEST_F(Pages, AccountRowsByLinkOnly) {
  world.storeSecret("sub_url", AppWorld::service().address(0) + "/sub/k1");
  testing::AccountDouble(AppWorld::service()).link("k1", QJsonArray{location("🇩🇪 Германия", dead)});
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  // Just the account card is laid over the section here, since the three texts checked below all
  // belong to it.
  ASSERT_TRUE(screen.openOver(QByteArray(R"(
import QtQuick
import Kolv
Column { x: 16; y: 40; width: parent.width - 32; AccountCard {} }
)")));
  ASSERT_TRUE(screen.waitFor("Вход по ссылке"));
  ASSERT_TRUE(screen.waitFor("Без аккаунта: только подключение"));
  ASSERT_TRUE(screen.waitFor("Войти в аккаунт"));
  EXPECT_TRUE(screen.shot("account-card-link-light"));
}

TEST_F(Pages, AnAccountWithoutNameOrSubscriptions) {
  signedIn({{"account", QJsonObject{}}, {"subs", QJsonArray{}}});
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  // The account object is empty but present, so the test waits for the data to exist and not for a
  // name or a list with something in it.
  ASSERT_TRUE(waitUntil([&] { return model().me.has_value(); }));
  ASSERT_TRUE(screen.openOver(kAccountRows));
  ASSERT_TRUE(screen.waitFor("Подписки"));
  // The link mark, and "Аккаунт KOLV" on both lines.
  const QList<QQuickItem*> both = screen.collect("Аккаунт KOLV", screen.named("accountStack"));
  EXPECT_EQ(std::count_if(both.begin(), both.end(), [](QQuickItem* i) { return i->inherits("QQuickText"); }), 2);
  EXPECT_TRUE(screen.shows("link"));
  EXPECT_TRUE(screen.shows("Оформить подписку"));
  // With no subscription at all the offer is to get a first one, so the wording for one more must
  // not appear.
  EXPECT_FALSE(screen.shows("Ещё одна подписка"));
  EXPECT_FALSE(screen.shows("Дополнительно"));
}

}  // namespace
}  // namespace kolv::test
