// Support tickets as a person meets them: the help page's row and the shell's
// targets open the tickets page; the form with its report, the thread with
// the staff's answers, against the service double under Xvfb. Screenshots go
// to $KOLV_SHOTS when set.
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QJsonArray>
#include <QSet>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "app/service/connectivity.h"
#include "harness.h"
#include "screen.h"
#include "support.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// The new ticket form's text area is looked up by this hint, and the form counts as closed once
// the hint is gone. The hyphen in Wi‑Fi is the non-breaking one, so a plain hyphen makes a
// different string.
const QString kHint = "Что случилось и когда: какая локация, Wi‑Fi или мобильный интернет, что пишет приложение";
// A line that must not turn up in a report the app builds, yet must survive untouched when the
// person writes it in their own message.
const QString kMarker = "— Отчёт диагностики приложения —";
// One path serves the whole feature. The body's "action" member tells the requests apart: "list",
// "new" and "reply" are the ones checked below.
const QString kPath = "/api/app/support";

QJsonObject control(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
  return AppWorld::service().control(method, path, body);
}

class Support : public ::testing::Test {
 protected:
  // Prepares the service and the signed-in person but does not start the app, so a test can still
  // feed tickets, script an answer or set a target before world.start().
  void SetUp() override {
    // The connectivity check is pointed at the fixture's own page server, so the internet line of
    // the report does not depend on a public address.
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
    // The service is reached through a static call rather than owned by the fixture, so its news
    // and tickets are cleared before each test. The tests rely on it: two of them expect the first
    // ticket they send to be number 41, and the first one expects no list heading before it.
    control("POST", "/news/reset");
    control("POST", "/support/reset");
    // The link's path and its last part, k1, are among the strings that the first test looks for
    // in the report and must not find.
    const QString link = AppWorld::service().address(0) + "/sub/k1";
    // The email is the key under which feedTicket and staffAnswers address this person's tickets.
    // The uuid u1 is what a new ticket about this subscription carries as "sub".
    QJsonObject me{{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}}},
                   {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", "Дом"},
                                                   {"status_text", "Активна"}, {"url", link},
                                                   {"ok", true}, {"days", 12}}}}};
    const QJsonObject outbound =
        QJsonDocument::fromJson(QByteArray::fromStdString(enginetest::vmessOutbound("proxy", dead))).object();
    signIn(world, me, QJsonArray{QJsonObject{{"remarks", "🇩🇪 Германия"}, {"outbounds", QJsonArray{outbound}}}});
    world.storeText("consent", "2");
  }

  AppModel& model() { return world.model(); }

  // Started, then the help page's row to the tickets page.
  void openSupport() {
    // A failed ASSERT in here returns from this helper only; the test that called it goes on with
    // its next step.
    world.start();
    ASSERT_TRUE(screen.tap("Помощь"));
    ASSERT_TRUE(screen.tap("Написать в поддержку"));
    ASSERT_TRUE(screen.waitFor("Новое обращение")) << screen.dump().toStdString();
  }
  // The form's or the thread's text area, focused.
  QQuickItem* area(const QString& hint) {
    // Returns null when no text area has that hint, so callers assert on the result. The focus
    // matters to type, paste and key alike: the window hands key events to the item that has the
    // active focus.
    QQuickItem* a = screen.findAs(hint, "QQuickTextArea");
    if (a) {
      screen.clickAt(a);
      a->forceActiveFocus();
    }
    return a;
  }
  // The text goes through the clipboard and Ctrl+V, so the focused field receives it in one piece
  // by its own paste handling, unlike the single characters of type(). It replaces whatever the
  // clipboard held.
  void paste(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    screen.key(Qt::Key_V, Qt::ControlModifier);
  }
  // Typed as a keyboard sends it: one key event with its text per character.
  void type(const QString& text) {
    // The key code is 0, so the field can go only by the event's text. The loop runs over UTF-16
    // units: a character outside the basic plane would be sent as two halves. Line breaks are made
    // with Key_Return in the tests, not through here.
    for (const QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(&screen.window(), &press);
      QCoreApplication::sendEvent(&screen.window(), &release);
    }
    QCoreApplication::processEvents();
  }
  // The latest request of whatever action. After a new ticket that is the list's reload, so the
  // ticket itself has to be sought among all the bodies.
  QJsonObject lastAsk() { return account.lastBody(kPath); }
  QJsonArray tickets() { return lastAnswerTickets_; }
  // One ticket of the person's, with messages, at the double.
  void feedTicket(qint64 id, const QJsonArray& msgs, const QString& status = "open") {
    // The status word and its label are kept in step here: "answered" gives "Есть ответ", and any
    // other status gives "Ждёт ответа". The time is fixed.
    control("POST", "/support/tickets",
            {{"email", "olga@example.ru"},
             {"tickets", QJsonArray{QJsonObject{{"id", id},
                                                {"topic_title", "Не подключается VPN"},
                                                {"status", status},
                                                {"status_text", status == "answered" ? "Есть ответ" : "Ждёт ответа"},
                                                {"ts", 1'700'000'000},
                                                {"msgs", msgs}}}}});
  }
  // Changes the service only; an open page learns of the answer with its next request. The files
  // argument is a mere count, so 3 makes the thread say "+ 3 скриншота".
  void staffAnswers(qint64 id, const QString& text, int files = 0) {
    control("POST", "/support/answer",
            {{"email", "olga@example.ru"}, {"id", id}, {"text", text}, {"files", files}});
  }

  // The order of these members counts. They are built from top to bottom and destroyed in reverse,
  // so the screen goes before the world it was given, and the world before the servers.
  enginetest::HttpServer page{204};
  const enginetest::DeadPort dead;
  testing::AccountDouble account{AppWorld::service()};
  AppWorld world;
  Screen screen{world, QSize(1000, 900)};
  QJsonArray lastAnswerTickets_;
};

// Follows one ticket from the empty page to its thread. What was sent is read from the request
// body at the service, so the report is checked even while the page keeps it folded.
TEST_F(Support, ATicketWithTheReportArrivesWholeAndWithoutThePersonsSecrets) {
  openSupport();
  EXPECT_TRUE(screen.shows("Срочно? Напишите нам в Telegram"));
  EXPECT_FALSE(screen.shows("Ваши обращения"));
  EXPECT_TRUE(screen.shot("support-empty-light"));

  ASSERT_TRUE(screen.tap("Новое обращение"));
  ASSERT_TRUE(screen.waitFor("Выберите тему"));
  // The button's label names what is still missing: "Выберите тему" until a topic is chosen, then
  // "Отправить". That is why the same button is sought by different texts in these tests.
  QQuickItem* send = screen.findAs("Выберите тему", "QQuickButton");
  ASSERT_TRUE(send);
  EXPECT_FALSE(send->isEnabled());
  // The current subscription is chosen at first; attach is on.
  QQuickItem* home = screen.findAs("Дом", "SupportChoice");
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->property("on").toBool());
  EXPECT_FALSE(screen.findAs("Вопрос не о подписке", "SupportChoice")->property("on").toBool());
  EXPECT_TRUE(screen.shows("Версия приложения, модель устройства и проверка связи с серверами. Ваших ссылок и адресов в нём нет."));
  EXPECT_TRUE(screen.shot("support-form-light"));

  ASSERT_TRUE(screen.tap("Не подключается VPN"));
  ASSERT_TRUE(screen.waitFor("Отправить"));
  ASSERT_TRUE(area(kHint));
  type("Не подключается с утра");
  // The counter shows the length of the typed text: "Не подключается с утра" is 22 characters with
  // its spaces.
  ASSERT_TRUE(waitUntil([&] { return screen.shows("22/3000"); }));
  ASSERT_TRUE(screen.tap("Отправить"));
  // With the report attached, sending also covers the checks whose results the report lists, hence
  // the longer limit.
  ASSERT_TRUE(screen.waitFor("Обращение отправлено. Ответ придёт сюда, а также в Telegram или на почту.", 30s));
  ASSERT_TRUE(screen.waitFor("Ваши обращения"));

  const QJsonObject body = lastAsk();
  EXPECT_EQ(body.value("action").toString(), "list");  // the reload after the form
  const QJsonArray bodies = account.asked(kPath).value("bodies").toArray();
  // The bodies hold every action asked so far, so the loop keeps the last one whose action is
  // "new".
  QJsonObject sent;
  for (const QJsonValue& b : bodies)
    if (b.toObject().value("action") == "new") sent = b.toObject();
  EXPECT_EQ(sent.value("topic").toString(), "connect");
  EXPECT_EQ(sent.value("sub").toString(), "u1");
  EXPECT_EQ(sent.value("text").toString(), "Не подключается с утра");
  const QString report = sent.value("report").toString();
  // Whole: the state lines and a probe line for each check.
  EXPECT_TRUE(report.startsWith("KOLV ")) << report.toStdString();
  for (const char* part : {"\nВремя: ", "\nВход: аккаунт", "\nСписок серверов: ", "\nинтернет — ",
                           "\nкабинет 127.0.0.1:", "\nподписка 127.0.0.1 — "})
    EXPECT_TRUE(report.contains(QString::fromUtf8(part))) << part << "\n" << report.toStdString();
  // Without the person's token, link or addresses, and without their text.
  for (const QString& secret : {QStringLiteral("s-1"), QStringLiteral("k1"), QStringLiteral("https://"),
                                QStringLiteral("/sub/"), QStringLiteral("Не подключается с утра"), kMarker})
    EXPECT_FALSE(report.contains(secret)) << secret.toStdString() << "\n" << report.toStdString();

  // The row, then its thread with the folded report. The list may load
  // again while the form still slides away with the same text in it.
  ASSERT_TRUE(screen.waitGone(kHint));
  ASSERT_TRUE(screen.waitFor("Не подключается с утра"));
  EXPECT_TRUE(screen.shows("Ждёт ответа"));
  EXPECT_TRUE(screen.shot("support-list-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("support-list-dark"));
  // The form has a topic choice with this very label. As the form is known to be gone by now, the
  // tap lands on the ticket's row.
  ASSERT_TRUE(screen.tap("Не подключается VPN"));
  ASSERT_TRUE(screen.waitFor("Обращение №41"));
  ASSERT_TRUE(screen.waitFor("Отчёт диагностики"));
  // Only the heading shows while the report is folded; its text appears after the tap on that
  // heading.
  EXPECT_FALSE(screen.shows(report));
  ASSERT_TRUE(screen.tap("Отчёт диагностики"));
  ASSERT_TRUE(screen.waitFor(report));
  EXPECT_TRUE(screen.shot("support-thread-report-dark"));
}

TEST_F(Support, AStaffAnswerShowsInTheThreadOpenedFromANotificationTap) {
  feedTicket(42, QJsonArray{QJsonObject{{"who", "user"}, {"text", "Не работает Германия"},
                                        {"report", ""}, {"ts", 1'700'000'000}}});
  // The tags are part of the text on purpose: the thread must show them as they stand, not turn
  // them into bold type.
  staffAnswers(42, "Попробуйте <b>Авто</b> — и напишите, помогло ли.", 3);
  // The message's id 9 is what the notice key "m:9" refers to further down, and its target
  // "support:42" names the ticket fed above.
  control("POST", "/news/messages",
          {{"messages", QJsonArray{QJsonObject{{"id", 9}, {"title", "Ответ поддержки"},
                                               {"text", "Ответ по обращению №42"},
                                               {"action", "section"}, {"target", "support:42"}}}}});
  world.start();
  ASSERT_TRUE(screen.waitFor("Помощь"));
  // The sidebar counts the answer until the support page has loaded.
  ASSERT_TRUE(waitUntil([&] { return model().supportUnread() == 1; }));
  // The tap is simulated only once the inbox has arrived, because its key names a message that
  // comes with the inbox.
  ASSERT_TRUE(waitUntil([&] { return !model().inbox.isEmpty(); }, 20s));
  model().onNotice("m:9");
  ASSERT_TRUE(screen.waitFor("Обращение №42", 20s)) << screen.dump().toStdString();
  EXPECT_EQ(model().supportUnread(), 0);
  // The ticket was fed as open and then answered, so the test takes either status word in the
  // thread's heading.
  EXPECT_TRUE(screen.shows("Не подключается VPN · ждёт ответа") || screen.shows("Не подключается VPN · есть ответ"));
  ASSERT_TRUE(screen.waitFor("Попробуйте <b>Авто</b> — и напишите, помогло ли."));
  EXPECT_TRUE(screen.shows("+ 3 скриншота — в личном кабинете"));
  EXPECT_TRUE(screen.shows("Не работает Германия"));
  // Staff on the left, the person's own on the right.
  QQuickItem* staff = screen.find("Попробуйте <b>Авто</b> — и напишите, помогло ли.");
  QQuickItem* own = screen.find("Не работает Германия");
  // Each text sits in a parent of its own, so the left edges compare only after both are mapped to
  // the scene.
  EXPECT_LT(staff->mapToScene({0, 0}).x(), own->mapToScene({0, 0}).x());
  EXPECT_FALSE(screen.shows("Отчёт диагностики"));
  EXPECT_TRUE(screen.shot("support-thread-light"));

  // Blanks only: no send. A message, and meanwhile another answer.
  QQuickItem* send = screen.findAs("Отправить", "QQuickRoundButton");
  ASSERT_TRUE(send);
  ASSERT_TRUE(area("Дописать в обращение"));
  type("   ");
  EXPECT_FALSE(send->isEnabled());
  // Selecting all makes the next typed character replace the blanks; the sent text is compared
  // exactly further down.
  screen.key(Qt::Key_A, Qt::ControlModifier);
  type("Авто помог, спасибо");
  ASSERT_TRUE(waitUntil([&] { return send->isEnabled(); }));
  staffAnswers(42, "Рады помочь!");
  ASSERT_TRUE(screen.clickAt(send));
  // The emptied field is the sign that the reply went through. The same pointer serves all the
  // sends from this thread.
  QQuickItem* field = screen.findAs("Дописать в обращение", "QQuickTextArea");
  ASSERT_TRUE(waitUntil([&] { return field->property("text").toString().isEmpty(); }, 20s));
  ASSERT_TRUE(screen.waitFor("Авто помог, спасибо"));
  ASSERT_TRUE(screen.waitFor("Рады помочь!"));
  // The reply is still the last request although the staff's second answer is already on the page.
  // So that answer came with the reply's own response, with no list request after it.
  const QJsonObject sent = account.lastBody(kPath);
  EXPECT_EQ(sent.value("action").toString(), "reply");
  EXPECT_EQ(sent.value("id").toInt(), 42);
  EXPECT_EQ(sent.value("text").toString(), "Авто помог, спасибо");
  EXPECT_FALSE(sent.contains("report"));

  // By the keys: Enter is a new line, Ctrl+Enter sends as the button does
  // (blanks alone send nothing).
  ASSERT_TRUE(area("Дописать в обращение"));
  type("  ");
  screen.key(Qt::Key_Return, Qt::ControlModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(field->property("text").toString(), "  ");
  const QJsonObject after = account.lastBody(kPath);
  // Passes when the last request is no reply at all, or is still the earlier one. A reply made of
  // blanks would differ from it in its text.
  EXPECT_TRUE(after.value("action").toString() != "reply" || after.value("text") == sent.value("text"));
  screen.key(Qt::Key_A, Qt::ControlModifier);
  type("И ещё:");
  screen.key(Qt::Key_Return);
  type("Финляндия тоже");
  EXPECT_EQ(field->property("text").toString(), "И ещё:\nФинляндия тоже");
  screen.key(Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return field->property("text").toString().isEmpty(); }, 20s));
  ASSERT_TRUE(screen.waitFor("И ещё:\nФинляндия тоже"));
  EXPECT_EQ(account.lastBody(kPath).value("text").toString(), "И ещё:\nФинляндия тоже");
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("support-thread-dark"));

  // Back: the list loads again and shows the newest answer's preview.
  // The send button's tooltip shows as the page closes: it goes with it.
  staffAnswers(42, "Пишите, если что.");
  // The answer exists at the service only: the open thread has asked for nothing since, and it is
  // the reload on going back that brings it.
  EXPECT_FALSE(screen.shows("Пишите, если что."));
  QTest::mouseMove(&screen.window(), send->mapToScene(QPointF(send->width() / 2, send->height() / 2)).toPoint());
  // The label alone does not prove the tooltip, as the button matches it too. A QQuickText item
  // with that label is what the hover adds.
  ASSERT_TRUE(waitUntil([&] {
    for (QQuickItem* i : screen.collect("Отправить"))
      if (i->inherits("QQuickText")) return true;
    return false;
  }));
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitGone("Дописать в обращение"));
  ASSERT_TRUE(screen.waitFor("Поддержка: Пишите, если что."));
  ASSERT_TRUE(screen.tap("Поддержка: Пишите, если что."));
  ASSERT_TRUE(screen.waitFor("Дописать в обращение"));
  // The first return went by Escape, this one goes by the page's own button; both must end at the
  // list.
  ASSERT_TRUE(screen.clickAt(screen.findAs("Назад", "IconButton")));
  ASSERT_TRUE(screen.waitFor("Поддержка: Пишите, если что."));
}

TEST_F(Support, TheMessageStopsAt3000CharactersTypedPastedOrComposed) {
  // The limits come from the service's form settings, so the bound under test is set here
  // explicitly.
  control("POST", "/support/form", {{"text_min", 10}, {"text_max", 3000}});
  openSupport();
  ASSERT_TRUE(screen.tap("Новое обращение"));
  ASSERT_TRUE(screen.tap("Оплата и подписка"));
  QQuickItem* a = area(kHint);
  ASSERT_TRUE(a);
  // A paste past the bound keeps its first part up to 3,000.
  const QString longer = QString(3500, QChar(u'ж'));
  // 3,500 characters meet a bound of 3,000: the first 3,000 stay and the last 500 are dropped,
  // instead of the whole paste being refused.
  paste(longer);
  ASSERT_TRUE(waitUntil([&] { return a->property("text").toString().size() == 3000; }))
      << a->property("text").toString().size();
  EXPECT_TRUE(screen.shows("3000/3000"));
  EXPECT_TRUE(screen.shot("support-form-full-light"));
  // Typing at the bound changes nothing; an input method's commit neither.
  type("ю");
  EXPECT_EQ(a->property("text").toString(), longer.left(3000));
  screen.key(Qt::Key_Backspace);
  screen.key(Qt::Key_Backspace);
  // An input method delivers its text in an event of its own, not as key presses, so it is sent
  // straight to the field. The two backspaces left 2,998 characters, room for two: of "абв" only
  // "аб" goes in.
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("абв"));
  QCoreApplication::sendEvent(a, &commit);
  EXPECT_EQ(a->property("text").toString(), longer.left(2998) + "аб");
  // A paste into the middle cuts the pasted text, not what stood after it.
  a->setProperty("text", QString(2990, QChar(u'ж')) + "конец");
  a->setProperty("cursorPosition", 10);
  // The field holds 2,990 + 5 = 2,995 characters, so five more fit. Of the ten pasted at position
  // 10 only "01234" goes in, and "конец" keeps its place at the end.
  paste("0123456789");
  const QString now = a->property("text").toString();
  EXPECT_EQ(now.size(), 3000);
  EXPECT_TRUE(now.endsWith("конец")) << now.right(20).toStdString();
  EXPECT_EQ(now.mid(10, 5), "01234");

  // Exactly 3,000 goes as it stands.
  a->setProperty("text", QString(2999, QChar(u'ж')));
  // With the cursor at the end the typed mark is appended: 2,999 + 1 is exactly the bound, which
  // must be accepted.
  a->setProperty("cursorPosition", 2999);
  type("!");
  ASSERT_EQ(a->property("text").toString().size(), 3000);
  // The report is attached at first in the form, so this tap turns it off, and the request must
  // then have no "report" member at all.
  ASSERT_TRUE(screen.tap("Приложить отчёт диагностики"));
  ASSERT_TRUE(screen.tap("Отправить"));
  ASSERT_TRUE(screen.waitFor("Ваши обращения", 20s));
  QJsonObject sent;
  for (const QJsonValue& b : account.asked(kPath).value("bodies").toArray())
    if (b.toObject().value("action") == "new") sent = b.toObject();
  EXPECT_EQ(sent.value("text").toString(), QString(2999, QChar(u'ж')) + "!");
  EXPECT_FALSE(sent.contains("report"));
}

TEST_F(Support, AMarkerLineThePersonTypesStaysInTheirText) {
  openSupport();
  ASSERT_TRUE(screen.tap("Новое обращение"));
  ASSERT_TRUE(screen.tap("Другой вопрос"));
  ASSERT_TRUE(area(kHint));
  // The marker stands on a line of its own between two others. Text and report travel as separate
  // members of the request, and this text must come back whole in the first of them.
  const QString text = "Вот что пишет приложение:\n" + kMarker + "\nи больше ничего";
  paste(text);
  ASSERT_TRUE(screen.tap("Приложить отчёт диагностики"));  // off
  ASSERT_TRUE(screen.tap("Отправить"));
  ASSERT_TRUE(screen.waitFor("Ваши обращения", 20s));
  QJsonObject sent;
  for (const QJsonValue& b : account.asked(kPath).value("bodies").toArray())
    if (b.toObject().value("action") == "new") sent = b.toObject();
  EXPECT_EQ(sent.value("text").toString(), text);
  EXPECT_FALSE(sent.contains("report"));
  // The preview and the thread show all of it, and no report.
  ASSERT_TRUE(screen.waitFor(QString(text).replace('\n', ' ')));
  // The row in the list shows the line breaks as spaces, while the thread must show the text with
  // its breaks.
  ASSERT_TRUE(screen.tap("Другой вопрос"));
  ASSERT_TRUE(screen.waitFor("Обращение №41"));
  ASSERT_TRUE(screen.waitFor(text)) << screen.dump().toStdString();
  EXPECT_FALSE(screen.shows("Отчёт диагностики"));

  // A reply with the report attached keeps the person's marker line too.
  ASSERT_TRUE(area("Дописать в обращение"));
  paste(kMarker + " ещё раз");
  // In a thread the report is off at first, the reverse of the form, so here the tap turns it on.
  // The replies in the staff answer test make no such tap, and the one checked there carries no
  // report.
  ASSERT_TRUE(screen.tap("Приложить отчёт диагностики"));
  ASSERT_TRUE(screen.clickAt(screen.findAs("Отправить", "QQuickRoundButton")));
  QQuickItem* field = screen.findAs("Дописать в обращение", "QQuickTextArea");
  ASSERT_TRUE(waitUntil([&] { return field->property("text").toString().isEmpty(); }, 30s));
  ASSERT_TRUE(screen.waitFor(kMarker + " ещё раз"));
  const QJsonObject reply = account.lastBody(kPath);
  EXPECT_EQ(reply.value("text").toString(), kMarker + " ещё раз");
  EXPECT_TRUE(reply.value("report").toString().startsWith("KOLV "));
  ASSERT_TRUE(screen.waitFor("Отчёт диагностики"));
}

// Each refusal must leave the form open and filled, so that the person can send again without
// writing anything anew. The same field pointer is read all the way through.
TEST_F(Support, ARefusedOrSilentReplyKeepsTheFormAsItWas) {
  openSupport();
  ASSERT_TRUE(screen.tap("Новое обращение"));
  ASSERT_TRUE(screen.tap("Не подключается VPN"));
  ASSERT_TRUE(screen.tap("Вопрос не о подписке"));
  ASSERT_TRUE(screen.tap("Приложить отчёт диагностики"));  // off
  QQuickItem* a = area(kHint);
  ASSERT_TRUE(a);
  type("Ничего не открывается");
  // One answer of the service, given by the members it carries, and the text the form has to show
  // for it.
  struct Case {
    QJsonObject members;
    QString message;
  };
  // A null status counts as a failure, and an unknown word gets the same general text. For "text"
  // the bounds in the answer win, 20 to 5000; without them the message falls back to 10 to 3000.
  // An answer with no status member, scripted after the loop, counts as sent.
  const Case cases[] = {
      {{{"status", QJsonValue::Null}}, "Не получилось. Попробуйте через минуту или напишите нам в Telegram."},
      {{{"ok", false}, {"status", "open_max"}},
       "У вас уже есть обращения, которые ждут ответа. Допишите в одно из них — так мы ответим быстрее."},
      {{{"ok", false}, {"status", "text"}, {"text_min", 20}, {"text_max", 5000}},
       "Опишите вопрос: от 20 до 5000 символов."},
      {{{"ok", false}, {"status", "text"}}, "Опишите вопрос: от 10 до 3000 символов."},
      {{{"ok", false}, {"status", "whatever"}}, "Не получилось. Попробуйте через минуту или напишите нам в Telegram."},
  };
  QQuickItem* send = screen.findAs("Отправить", "QQuickButton");
  ASSERT_TRUE(send);
  for (const Case& c : cases) {
    account.script(kPath, 200, {}, c.members);
    // A refused request is still an answer: the unread mark goes.
    model().me->insert("support_unread", 1);
    model().notify();
    const int before = account.count(kPath);
    ASSERT_TRUE(screen.clickAt(send));
    // First wait until the click's request has reached the service. Without this the next wait
    // could pass at once on the button as it stood before the click.
    ASSERT_TRUE(waitUntil([&] { return account.count(kPath) == before + 1; }))
        << before << " " << account.count(kPath) << " " << send->isEnabled() << " "
        << send->property("text").toString().toStdString() << " " << c.message.toStdString();
    // The button is enabled and labelled "Отправить" again only after the answer has been handled,
    // so the message is read after this.
    ASSERT_TRUE(waitUntil([&] { return send->isEnabled() && send->property("text") == "Отправить"; }));
    ASSERT_TRUE(screen.shows(c.message)) << c.message.toStdString() << screen.dump().toStdString();
    EXPECT_TRUE(screen.shows("Новое обращение"));
    EXPECT_EQ(a->property("text").toString(), "Ничего не открывается");
    EXPECT_TRUE(screen.findAs("Не подключается VPN", "SupportChoice")->property("on").toBool());
    EXPECT_TRUE(screen.findAs("Вопрос не о подписке", "SupportChoice")->property("on").toBool());
    EXPECT_TRUE(a->isEnabled());
    EXPECT_EQ(model().supportUnread(), 0);
  }
  EXPECT_TRUE(screen.shot("support-form-refused-light"));
  // No mirror answers: the network text, the form still filled.
  const int mirrors = AppWorld::service().addresses().size();
  for (int i = 0; i < mirrors; ++i) AppWorld::service().setMode(i, "refuse");
  ASSERT_TRUE(screen.tap("Отправить"));
  ASSERT_TRUE(screen.waitFor("Нет связи с сервером. Проверьте интернет.", 30s));
  EXPECT_EQ(a->property("text").toString(), "Ничего не открывается");
  // The mirrors answer again, since the last send below has to arrive.
  for (int i = 0; i < mirrors; ++i) AppWorld::service().setMode(i, "service");
  // A reply without a status word went through: the form closes, once.
  account.script(kPath, 200, {}, {});
  // Counted afresh, so that the requests of the refused sends above stay out of the comparison.
  const int before = account.count(kPath);
  ASSERT_TRUE(screen.tap("Отправить"));
  ASSERT_TRUE(screen.waitFor("Обращение отправлено. Ответ придёт сюда, а также в Telegram или на почту.", 20s));
  // Since the last tap: that one ticket and the list's reload, nothing more.
  ASSERT_TRUE(waitUntil([&] { return account.count(kPath) >= before + 2; }));
  const QJsonArray bodies = account.asked(kPath).value("bodies").toArray();
  QStringList since;
  // Takes just the requests made since the count. If there were two, the loop starts at size − 2
  // and yields "new", then "list"; a ticket sent twice would show up as a further entry.
  for (qsizetype i = bodies.size() - (account.count(kPath) - before); i < bodies.size(); ++i)
    since << bodies.at(i).toObject().value("action").toString();
  EXPECT_EQ(since, (QStringList{"new", "list"}));
  EXPECT_EQ(bodies.at(bodies.size() - since.size()).toObject().value("sub").toString(), "");
}

TEST_F(Support, TheNewTargetWaitsForALoadThatSucceeds) {
  // The scripted failure serves one request: the list's first load fails, and the retry gets the
  // ordinary answer.
  account.script(kPath, 500, "panel");
  model().target = QStringLiteral("support:new");
  world.start();
  ASSERT_TRUE(screen.waitFor("Попробовать ещё раз", 20s)) << screen.dump().toStdString();
  EXPECT_TRUE(screen.shows("Не получилось. Попробуйте через минуту или напишите в поддержку."));
  EXPECT_FALSE(screen.shows("Новое обращение"));
  EXPECT_TRUE(screen.shot("support-failed-light"));
  ASSERT_TRUE(screen.tap("Попробовать ещё раз"));
  // Nothing but the retry was tapped, yet the form opens: the target was kept through the failed
  // load and followed once a load succeeded.
  ASSERT_TRUE(screen.waitFor("Выберите тему", 20s));
  // A number that the list does not hold.
  ASSERT_TRUE(screen.clickAt(screen.findAs("Назад", "IconButton")));
  ASSERT_TRUE(screen.waitFor("Новое обращение"));
  model().target = QStringLiteral("support:7");
  // The app is already running, so the changed target has to be announced; the one set before
  // start() needed no notify().
  model().notify();
  ASSERT_TRUE(screen.waitFor("Обращение не найдено.", 20s));
}

// Tab goes down a long list of tickets row by row, also to the rows the
// page has not made yet, and each one it reaches is scrolled into sight.
TEST_F(Support, TabGoesThroughEveryTicketOfALongListInSight) {
  QJsonArray many;
  // Sixty tickets with distinct ids, far more than a window 620 high can show at once. The ids are
  // what tells later whether a row was skipped or reached twice.
  for (int id = 1; id <= 60; ++id)
    many.append(QJsonObject{{"id", id}, {"topic_title", QString("Вопрос %1").arg(id)}, {"status", "open"},
                            {"status_text", "Ждёт ответа"}, {"ts", 1'700'000'000 + id},
                            {"msgs", QJsonArray{QJsonObject{{"who", "user"}, {"text", "Не работает"}, {"ts", 1'700'000'000 + id}}}}});
  control("POST", "/support/tickets", {{"email", "olga@example.ru"}, {"tickets", many}});
  screen.resize(QSize(1000, 620));
  openSupport();
  ASSERT_TRUE(screen.waitFor("Вопрос 1", 20s)) << screen.dump().toStdString();
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  // Qt may add a suffix of its own to the class name of a type written in QML, so only the
  // beginning is compared. A null focus item counts as no row.
  const auto isRow = [](QQuickItem* i) { return i && QByteArray(i->metaObject()->className()).startsWith("TicketRow"); };
  ASSERT_TRUE(screen.activate());
  // Tabs past whatever stands before the list. The limit keeps the loop finite if the focus never
  // comes to a row.
  for (int n = 0; n < 60 && !isRow(screen.window().activeFocusItem()); ++n) QTest::keyClick(&screen.window(), Qt::Key_Tab);
  QStringList reached;
  // Ends when the focus leaves the rows. The limit of 200 is well above the 60 expected, so a
  // focus that stuck or went round among rows would show as too many entries instead of hanging
  // the test.
  for (int n = 0; n < 200 && isRow(screen.window().activeFocusItem()); ++n) {
    QQuickItem* row = screen.window().activeFocusItem();
    reached << row->property("ticket").toMap().value("id").toString();
    // The whole row must lie within the window, not just a part of it, at the moment it has the
    // focus.
    const QRectF box = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
    EXPECT_TRUE(QRectF(0, 0, screen.window().width(), screen.window().height()).contains(box))
        << reached.last().toStdString() << " at " << box.y();
    QTest::keyClick(&screen.window(), Qt::Key_Tab);
  }
  EXPECT_EQ(reached.size(), 60) << reached.join(",").toStdString();
  // Together with the count of 60 this proves that each ticket was reached exactly once: a
  // repeated id would make the set smaller than the list.
  EXPECT_EQ(QSet<QString>(reached.begin(), reached.end()).size(), reached.size()) << reached.join(",").toStdString();
  EXPECT_TRUE(screen.shot("support-many-tickets"));
  // The page's scroll bar lies beside the rows, not over them.
  const auto box = [](const QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); };
  int bars = 0;
  for (QQuickItem* bar : screen.collect("Прокрутка")) {
    // Leaves out bars without width and those lower than half the window, which is 310 at this
    // height; the page's own bar is taller.
    if (bar->width() <= 0 || bar->height() < screen.window().height() / 2) continue;
    ++bars;
    // Climbs from the ticket's text through the items round it. The flickable's content item is
    // left out of the check, as it holds all the rows and may span the width where the bar lies.
    for (QQuickItem* row : screen.collect("Вопрос 60"))
      for (QQuickItem* p = row; p && !p->inherits("QQuickFlickable"); p = p->parentItem())
        if (p->parentItem() && !p->parentItem()->inherits("QQuickFlickable")) {
          EXPECT_FALSE(box(bar).intersects(box(p))) << p->metaObject()->className() << " to " << box(p).right();
        }
  }
  // With no bar found the loop above would check nothing and still pass.
  EXPECT_GT(bars, 0);
}

TEST_F(Support, PagesAtTheSmallestWindowWithLargeText) {
  // The message has two lines and a report, so the thread shows a tall bubble of the person's own
  // with a heading to unfold.
  feedTicket(42, QJsonArray{QJsonObject{{"who", "user"}, {"text", "Не работает Германия\nс утра"},
                                        {"report", "KOLV 1.0 (1)\nСеть: Wi‑Fi"}, {"ts", 1'700'000'000}}});
  staffAnswers(42, "Попробуйте «Авто».");
  screen.window().resize(896, 620);
  screen.setTextScale(1.5);
  model().target = QStringLiteral("support");
  world.start();
  ASSERT_TRUE(screen.waitFor("Новое обращение", 20s));
  EXPECT_TRUE(screen.shot("support-list-small"));
  ASSERT_TRUE(screen.tap("Новое обращение"));
  ASSERT_TRUE(screen.waitFor("Тема"));
  EXPECT_TRUE(screen.shot("support-form-small"));
  // The message's two-line hint stands as two lines.
  const QStringList faults = screen.faults();
  EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
  // The form's scroll bar lies beside its cards and the counter, not over
  // them, wherever the form is scrolled.
  const auto box = [](const QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); };
  QList<QQuickItem*> bars;
  // The page's bar (the message field has one of its own, inside it).
  for (QQuickItem* bar : screen.collect("Прокрутка"))
    if (bar->width() > 0 && bar->height() > screen.window().height() / 2) bars << bar;
  // Without a bar the overlap checks below would have nothing to compare and would pass.
  ASSERT_FALSE(bars.isEmpty());
  for (const char* text : {"Не подключается VPN", "Вопрос не о подписке", "0/3000"}) {
    SCOPED_TRACE(text);
    // Scrolls the text into view before anything is measured, so the bar is compared at three
    // different places of the form.
    ASSERT_TRUE(screen.reveal(QString::fromUtf8(text)));
    QQuickItem* item = screen.anywhere(QString::fromUtf8(text));
    ASSERT_NE(item, nullptr);
    // The text and every item round it inside the scrolled content.
    for (QQuickItem* p = item; p->parentItem() && !p->parentItem()->inherits("QQuickFlickable"); p = p->parentItem())
      for (QQuickItem* bar : bars)
        EXPECT_FALSE(box(bar).intersects(box(p)))
            << p->metaObject()->className() << " to " << box(p).right() << ", the bar from " << box(bar).left();
  }
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("support-form-small-dark"));
  ASSERT_TRUE(screen.clickAt(screen.findAs("Назад", "IconButton")));
  ASSERT_TRUE(screen.tap("Не подключается VPN"));
  ASSERT_TRUE(screen.waitFor("Попробуйте «Авто»."));
  ASSERT_TRUE(screen.tap("Отчёт диагностики"));
  EXPECT_TRUE(screen.shot("support-thread-small-dark"));
  // The thread's scroll bar lies beside the person's bubble on the right,
  // not over it.
  int threadBars = 0;
  for (QQuickItem* bar : screen.collect("Прокрутка")) {
    // Only a bar that belongs directly to a list view is the thread's. A list view is a flickable
    // too, so the climb below stops at its content just as in the form.
    if (!bar->parentItem() || !bar->parentItem()->inherits("QQuickListView")) continue;
    ++threadBars;
    QQuickItem* mine = screen.anywhere("Не работает Германия\nс утра");
    ASSERT_NE(mine, nullptr);
    for (QQuickItem* p = mine; p->parentItem() && !p->parentItem()->inherits("QQuickFlickable"); p = p->parentItem())
      EXPECT_FALSE(box(bar).intersects(box(p)))
          << p->metaObject()->className() << " to " << box(p).right() << ", the bar from " << box(bar).left();
  }
  EXPECT_GT(threadBars, 0);
}

}  // namespace
}  // namespace kolv::test
