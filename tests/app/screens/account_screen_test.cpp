// The account section as a person meets it: its first page, the account
// page with two-factor, the e-mail and Telegram links, deletion, and the
// invitations and gifts, on the real model against the service double,
// clicked and typed into under Xvfb. Screenshots go to $KOLV_SHOTS when set.
#include <QClipboard>
#include <QDateTime>
#include <QFontInfo>
#include <QGuiApplication>
#include <QMessageAuthenticationCode>
#include <QUrlQuery>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/ui/account_page.h"
#include "app/service/store.h"
#include "harness.h"
#include "screen.h"
#include "shop_double.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// Every line logged while a test ran, to see that no secret is among them.
// The lines go on to the handler before this one: the screen's, which fails
// the test on a QML warning.
QMutex g_loggedLock;
// Guarded by g_loggedLock, because Qt calls a message handler on whichever thread logs. SetUp
// empties it, so a search covers the lines of one test.
QStringList g_logged;
// Null until the first SetUp. record reads it on each message and SetUp writes it again for each
// test, always with the handler that was in place before record.
QtMessageHandler g_previous = nullptr;
// Stands between Qt and the earlier handler from SetUp to TearDown. It keeps the bare text for
// loggedAny and hands type, context and text on unchanged, so a warning still reaches the handler
// that judges it.
void record(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  {
    // Held in a scope of its own that ends before the line is passed on: the next handler then
    // runs without the lock, and nothing it does can wait on it. QMutex is not recursive.
    QMutexLocker hold(&g_loggedLock);
    g_logged << text;
  }
  if (g_previous) g_previous(type, context, text);
}

// The authenticator's code of a base32 key now (RFC 6238: SHA-1, 30 s, 6 digits).
QString timeCode(const QString& key, qint64 at = QDateTime::currentSecsSinceEpoch()) {
  QByteArray bytes;
  quint32 buffer = 0;
  int bits = 0;
  for (const QChar c : key.toUpper()) {
    // Maps A to Z onto 0 to 25 and 2 to 7 onto 26 to 31. Anything else gives -1 and is skipped, so
    // blanks between groups or trailing '=' signs do no harm.
    const int v = c >= 'A' && c <= 'Z' ? c.unicode() - 'A' : c >= '2' && c <= '7' ? c.unicode() - '2' + 26 : -1;
    if (v < 0) continue;
    // Each letter adds five bits at the low end. Old bits run off the top of the unsigned value
    // harmlessly: at most 7 are waiting before a letter and 12 after it.
    buffer = buffer << 5 | quint32(v);
    bits += 5;
    // A byte leaves as soon as eight bits are there, from the high end. "JB" is 9 and 1, so 01001
    // 00001: the byte is 01001000, or 0x48, and two bits wait for the next letter. Bits left at
    // the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes.append(char(buffer >> bits & 0xff));
    }
  }
  // The counter is hashed as eight bytes with the highest first, so the loop below fills it from
  // the last byte back. At second 59, 59 / 30 is 1, which gives seven zero bytes and then a 1.
  QByteArray counter(8, 0);
  qint64 t = at / 30;
  for (int i = 7; i >= 0; --i, t >>= 8) counter[i] = char(t & 0xff);
  // Qt takes the message first and the key second. Swapped, the call would still compile and yield
  // codes that the service refuses.
  const QByteArray mac = QMessageAuthenticationCode::hash(counter, bytes, QCryptographicHash::Sha1);
  // The low four bits of the last byte choose where the code is read. The offset is at most 15 and
  // a SHA-1 result has 20 bytes, so off + 3 stays inside it.
  const int off = mac.at(mac.size() - 1) & 0x0f;
  // The top bit is masked off, which leaves a 31-bit number. The casts to uchar matter because
  // char can be signed: a byte such as 0xf0 would otherwise spread ones over the higher bits. The
  // remainder keeps the last six digits.
  const quint32 v = (quint32(uchar(mac[off]) & 0x7f) << 24 | quint32(uchar(mac[off + 1])) << 16 |
                     quint32(uchar(mac[off + 2])) << 8 | quint32(uchar(mac[off + 3]))) % 1000000;
  // Padded to six places with zeros: 4205 becomes "004205". Without them the code would be too
  // short for about one time step in ten.
  return QStringLiteral("%1").arg(v, 6, 10, QChar('0'));
}

// Where the subscription link "k1" leads.
QJsonArray germany() { return {testing::location("🇩🇪 Германия")}; }

// One entry of an account's "subs" list. The status and "ok" are fixed, so each subscription made
// here is an active one, and callers vary just the identity, the days left and the link.
QJsonObject sub(const QString& uuid, const QString& name, int days, const QString& link) {
  return {{"uuid", uuid}, {"name", name}, {"status_text", "Активна"}, {"url", link},
          {"ok", true},   {"days", days}};
}

// Base of the tests below. GoogleTest builds a fresh object for each test, with its own world and
// screen, while the service is reached through a static function and keeps its state between tests
// unless it is cleared. Tests put accounts into the service, drive the screen, and then compare
// what is drawn with the model and with the service's own record.
class Account : public ::testing::Test {
 protected:
  // Runs after the members are built, so the screen already exists here. Tests rely on it for the
  // empty log, the cleared profile and invite state, and the link.
  void SetUp() override {
    {
      QMutexLocker hold(&g_loggedLock);
      g_logged.clear();
    }
    AppWorld::service().control("POST", "/profile/clear", {});
    AppWorld::service().control("POST", "/invite/clear", {});
    // Installed after the screen was constructed, so the handler returned here is the one that was
    // active with the screen up, and record can forward to it.
    g_previous = qInstallMessageHandler(record);
    // Built from the service's first address at run time. oneSub reads this field, so it must not
    // be called before this line has run.
    link = AppWorld::service().address(0) + "/sub/k1";
    world.storeText("consent", "2");
  }
  // GoogleTest calls this before the members are destroyed, so the screen is taken down with the
  // earlier handler back in place.
  void TearDown() override { qInstallMessageHandler(g_previous); }

  AppModel& model() { return world.model(); }
  // Wraps the same service that the world talks to: accounts added through it are the ones the app
  // sees, and its counts cover the app's requests. The underscore keeps the name apart from the
  // keyword.
  testing::AccountDouble double_{AppWorld::service()};

  // The usual person: 350 on the balance and one subscription with 12 days left. Later sums start
  // from that balance. Each call returns a new object, so a test can insert more into its copy, as
  // the one on offers does.
  QJsonObject oneSub() {
    return {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", 350}}},
            {"subs", QJsonArray{sub("u1", "Дом", 12, link)}}};
  }
  // A dialog's question is gone with its buttons (they fade out a little later).
  bool dialogGone(const QString& question) {
    // Three waits in turn: for the question, for its cancel button, and for the popup that blocks
    // the window. The last is needed because a closing popup still catches clicks after its text
    // is gone. A dialog without a cancel button passes the second wait at once.
    return screen.waitGone(question, 30s) && waitUntil([&] { return !screen.findAs("Отмена", "QQuickAbstractButton"); }) &&
           waitUntil([&] { return !modalShown(); });
  }
  // A modal popup still on the window, closing ones too: it takes the clicks.
  bool modalShown() {
    // Walks the QObject tree rather than the visual one, since a Qt Quick popup is a QObject and
    // not an item. The class is matched by name, so no private Qt header is needed. "visible"
    // stays true while the closing animation runs.
    for (QObject* o : screen.window().contentItem()->findChildren<QObject*>())
      if (o->inherits("QQuickPopup") && o->property("modal").toBool() && o->property("visible").toBool()) return true;
    return false;
  }
  // The button of that text; the last one drawn (a dialog's, over the page).
  bool clickButton(const QString& text) {
    // Keeps the last match in drawing order. With a bin named "Удалить" on the page and a button
    // of the same name in the question over it, the question's button is taken.
    QQuickItem* last = nullptr;
    // Labels and headings can carry the same text as a button, so anything that is not a button is
    // passed over.
    for (QQuickItem* i : screen.collect(text))
      if (i->inherits("QQuickAbstractButton")) last = i;
    return screen.clickAt(last);
  }
  // Types into the field of that hint, after a click on it.
  bool type(const QString& hint, const QString& text) {
    // Returns false when there is no such field, and also when the field does not end up with
    // exactly the text given, for example because it filters or shortens the input.
    QQuickItem* field = screen.findAs(hint, "QQuickTextField");
    if (!field) return false;
    screen.clickAt(field);
    // Emptied first so that the new text replaces the old. Tests type into one field repeatedly,
    // such as a wrong code followed by the right one, and the keys would otherwise add to what is
    // there.
    field->setProperty("text", "");
    // Keys are sent as Latin-1 characters, so the text must consist of those. Cyrillic has no
    // place in Latin-1, which is why the deletion test types "delete" and not the Russian word.
    for (const QChar c : text) QTest::keyClick(&screen.window(), c.toLatin1());
    return waitUntil([&] { return field->property("text").toString() == text; });
  }
  // The account page, opened from the head card.
  void openAccountPage(const QString& secondLine = "olga@example.ru") {
    // Takes the text on the head card as its argument because a person without an e-mail has
    // another line there. A failed ASSERT leaves this helper and not the test that called it, and
    // the form of ASSERT used here needs a function returning void.
    ASSERT_TRUE(screen.openSection("Аккаунт"));
    ASSERT_TRUE(screen.waitFor(secondLine));
    ASSERT_TRUE(screen.tap(secondLine));
    ASSERT_TRUE(screen.waitFor("Способы входа", 20s)) << screen.dump().toStdString();
  }
  // Asks the service for its own record of that address. Tests use it to check that a change
  // really happened there, whatever the screen or the model says. The address goes through
  // QUrlQuery so that its special characters are encoded.
  QJsonObject profile(const QString& email) {
    QUrlQuery q;
    q.addQueryItem("email", email);
    return AppWorld::service().control("GET", "/profile/state?" + q.toString(QUrl::FullyEncoded));
  }
  // The code the service holds for a letter to that address, or an empty string when its answer
  // has none. Called again after another letter was requested, it is read afresh.
  QString mailed(const QString& address) {
    QUrlQuery q;
    q.addQueryItem("address", address);
    return AppWorld::service().control("GET", "/profile/mail?" + q.toString(QUrl::FullyEncoded)).value("code").toString();
  }
  // True when some logged line contains one of the parts as a substring. The parts must not be
  // empty, since an empty string is contained in every line. The lock is global, so the method can
  // stay const.
  bool loggedAny(const QStringList& parts) const {
    QMutexLocker hold(&g_loggedLock);
    for (const QString& l : g_logged)
      for (const QString& p : parts)
        if (l.contains(p)) return true;
    return false;
  }

  // The window at the smallest size with large text, for a look.
  void narrowShot(const QString& name) {
    // The old size is remembered and put back, while the text scale goes back to 1.0. EXPECT is
    // used for the shot so that a failure does not return early and leave the window small for the
    // rest of the test. Callers go back to the light scheme first.
    const QSize was = screen.window().size();
    screen.resize({896, 620});
    screen.setTextScale(1.5);
    EXPECT_TRUE(screen.shot(name + "-896-1.5"));
    screen.setTextScale(1.0);
    screen.resize(was);
  }

  // Empty until SetUp fills it.
  QString link;
  // Must stay declared before the screen, whose initializer takes it by reference. Members are
  // destroyed in reverse order, so the screen is gone before its world.
  AppWorld world;
  Screen screen{world, QSize(1000, 1000)};

};

// --- the section's first page ------------------------------------------------------

TEST_F(Account, TheSectionShowsItsBlocksForASignedInPerson) {
  signIn(world, oneSub(), germany());
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("Ольга", 30s));
  ASSERT_TRUE(screen.waitFor("Подписки", 30s));
  for (const char* text : {"Кошелёк и бонусы", "Пригласить и подарить", "Личный кабинет"})
    EXPECT_TRUE(screen.shows(text)) << text;
  // Absence is checked after the waits above. Before the section is drawn this check would pass
  // without proving anything.
  EXPECT_FALSE(screen.shows("С аккаунтом здесь появятся подписки, баланс, приглашения и промокоды."));
  // No add-on offered: no extras block.
  EXPECT_FALSE(screen.shows("Дополнительно"));
  EXPECT_TRUE(screen.shot("desktop-account-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("desktop-account-dark"));
}

TEST_F(Account, ALinkOnlyPersonSeesTheCardAndTheHintWithoutBlocks) {
  // A subscription link is stored and no session, so the app starts with a link but without an
  // account. This test therefore does not go through signIn.
  world.storeSecret("sub_url", link);
  // Tells the service what "k1" leads to, which signIn is given through germany() in the other
  // tests.
  double_.link("k1", QJsonArray{testing::location("🇩🇪 Германия")});
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("Вход по ссылке", 30s));
  EXPECT_TRUE(screen.shows("Войти в аккаунт"));
  EXPECT_TRUE(screen.shows("С аккаунтом здесь появятся подписки, баланс, приглашения и промокоды."));
  EXPECT_FALSE(screen.shows("Подписки"));
  EXPECT_FALSE(screen.shows("Кошелёк и бонусы"));
  EXPECT_TRUE(screen.shot("desktop-account-link-light"));
}


TEST_F(Account, TheOfferCardsAreAskedForAsTheSectionShowsAndStayUntilDismissed) {
  // The shop's offers live in the shared service, so what an earlier test set is reset before this
  // one sets its own.
  testing::ShopDouble shop(AppWorld::service());
  shop.reset();
  QJsonObject me = oneSub();
  // Routers offered without the white-lists add-on: the extras block stands.
  me.insert("offers", QJsonObject{{"switch", true}, {"routers", true}});
  signIn(world, me, germany());
  // 21 days: the count takes the plural rule's form ("21 день", not "21 дней").
  shop.channel({{"status", "offer"}, {"percent", 20}, {"channel", "@kolv_news"}, {"days", 21}});
  shop.switchState({{"status", "granted"}, {"kind", "days"}, {"value", 7}});
  // Starting and clicking are separate steps here, so that the request counts can be read between
  // them.
  world.start();
  ASSERT_TRUE(screen.waitFor("Аккаунт", 30s));
  ASSERT_TRUE(waitUntil([&] { return model().me.has_value(); }, 20s));
  // Counted once the account has arrived, because the start may already have asked. An increase
  // after the click then belongs to showing the section.
  const int channelAsked = shop.count("/api/app/channel");
  const int switchAsked = shop.count("/api/app/switch");
  ASSERT_TRUE(screen.click("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("Скидка за подписку на канал", 30s));
  ASSERT_TRUE(screen.waitFor("Бонус за переход начислен", 30s));
  EXPECT_GT(shop.count("/api/app/channel"), channelAsked);
  EXPECT_GT(shop.count("/api/app/switch"), switchAsked);
  // The sign is the true minus U+2212 and not a hyphen; typed as a hyphen the text would not
  // match.
  EXPECT_TRUE(screen.shows("−20%"));
  EXPECT_TRUE(screen.shows("Вступите в наш Telegram-канал @kolv_news: там новости, гайды и "
                           "предупреждения о сбоях. Скидка на первую подписку применится сама и "
                           "будет действовать 21 день."));
  EXPECT_TRUE(screen.shows("Дополнительно"));
  EXPECT_TRUE(screen.shows("Роутеры"));
  // In the Part's order: head card, switch card, channel card, then the blocks.
  const auto top = [&](const QString& text) {
    // Looks inside the account stack alone, so the same text elsewhere in the window does not
    // count. A text that is missing gives -1, which breaks the chain of comparisons below wherever
    // another card should stand above it.
    const QList<QQuickItem*> all = screen.collect(text, screen.named("accountStack"));
    return all.isEmpty() ? -1.0 : all.first()->mapToScene(QPointF(0, 0)).y();
  };
  // (The column lays out at the next frame.)
  EXPECT_TRUE(waitUntil([&] {
    // The positions are read again on each try, so the comparison settles once the cards have been
    // laid out.
    return top("olga@example.ru") < top("Бонус за переход начислен") &&
           top("Бонус за переход начислен") < top("Скидка за подписку на канал") &&
           top("Скидка за подписку на канал") < top("Подписки");
  })) << top("olga@example.ru") << ' ' << top("Бонус за переход начислен") << ' '
      << top("Скидка за подписку на канал") << ' ' << top("Подписки");
  EXPECT_TRUE(screen.shot("desktop-account-offers-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("desktop-account-offers-dark"));
  screen.setDark(false);
  narrowShot("desktop-account-offers");

  // The bonus acknowledged goes away.
  ASSERT_TRUE(clickButton("Понятно"));
  ASSERT_TRUE(screen.waitGone("Бонус за переход начислен", 30s));
  // The discount granted: its thanks stay, though the offer is over, until dismissed.
  shop.channel({{"status", "got"}, {"percent", 20}});
  // The service's answer was changed just before, so this load brings "got" in place of "offer".
  // In the other order the model would receive the old answer.
  model().loadChannel(true);
  ASSERT_TRUE(screen.waitFor("Скидка 20% применена", 30s));
  EXPECT_FALSE(model().channelOffer());
  ASSERT_TRUE(clickButton("Понятно"));
  ASSERT_TRUE(screen.waitGone("Скидка 20% применена", 30s));
  // Dismissing the thanks must not bring back the offer they replaced.
  EXPECT_FALSE(screen.shows("Скидка за подписку на канал"));
}

// --- the account page and two-factor -----------------------------------------------

TEST_F(Account, TwoFactorOnWithTheShownKeyThenSignInWithItAndOff) {
  // Records the addresses handed to the desktop for as long as it lives. It is made before the
  // first tap, so that the counts below start from nothing.
  testing::Opened opened;
  signIn(world, oneSub(), germany());
  openAccountPage();
  EXPECT_TRUE(screen.shows("Привязать Telegram"));
  EXPECT_TRUE(screen.shows("Вход по коду из письма"));
  EXPECT_TRUE(screen.shows("Выйти на других устройствах"));
  EXPECT_TRUE(screen.shot("account-page-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("account-page-dark"));
  screen.setDark(false);
  narrowShot("account-page");

  ASSERT_TRUE(screen.tap("Включить"));
  ASSERT_TRUE(screen.waitFor("Открыть в аутентификаторе", 30s));
  QQuickItem* keyItem = screen.find("Ключ");
  ASSERT_TRUE(keyItem);
  const QString shown = keyItem->property("text").toString();
  // The blanks that group the key must be there, or the check that copying drops them would prove
  // nothing.
  ASSERT_TRUE(shown.contains(' ')) << shown.toStdString();
  // Works on a copy, because remove changes the string in place. The result is compared with the
  // clipboard and later feeds timeCode.
  const QString key = QString(shown).remove(' ');
  // Its letter O would read as a zero in the body face: the key's face
  // dots its zero.
  EXPECT_EQ(QFontInfo(keyItem->property("font").value<QFont>()).family(), "JetBrains Mono");
  // The copy button leaves the blanks out.
  ASSERT_TRUE(screen.clickAt(screen.findAs("Копировать", "IconButton")));
  ASSERT_TRUE(screen.waitFor("Ключ скопирован", 30s));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), key);
  // The key URI goes to the desktop: otpauth for this button only.
  QQuickItem* authenticator = screen.findAs("Открыть в аутентификаторе", "GlyphButton");
  ASSERT_TRUE(authenticator);
  EXPECT_EQ(authenticator->property("glyph").toString(), "open_in_new");
  ASSERT_TRUE(screen.tap("Открыть в аутентификаторе"));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  EXPECT_TRUE(opened.urls().first().startsWith("otpauth://totp/")) << opened.urls().first().toStdString();
  // The same key URI is refused by the model's general way of opening addresses, so a link from
  // elsewhere cannot take that route to an authenticator.
  EXPECT_FALSE(await(model().launchAsync(opened.urls().first())));
  // That door opens for key URIs only.
  for (const char* other : {"https://kolv.example/", "otpauth://evil/x?secret=AB", "kolv://paid",
                            "file:///etc/passwd", "javascript:alert(1)", "otpauth:totp"})
    EXPECT_FALSE(await(model().launchAuthenticator(QString::fromLatin1(other)))) << other;
  // Still the one address from the button: none of the refused ones reached the desktop. Among
  // them are one with the right scheme and a wrong type, and one without the slashes.
  EXPECT_EQ(opened.urls().size(), 1);
  {
    // No authenticator on the desktop: the page says so.
    testing::Opened none("exit 3");
    ASSERT_TRUE(screen.tap("Открыть в аутентификаторе"));
    ASSERT_TRUE(screen.waitFor(
        "Приложение-аутентификатор не нашлось. Установите его (Google Authenticator, Яндекс Ключ и другие) "
        "или скопируйте ключ и добавьте вручную.",
        60s));
    // The attempt was made and failed, so the message comes from the desktop's answer and not from
    // a check beforehand.
    EXPECT_EQ(none.urls().size(), 1);
  }
  EXPECT_TRUE(screen.shot("twofa-setup-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("twofa-setup-dark"));
  screen.setDark(false);
  narrowShot("twofa-setup");

  // A wrong first code keeps the page with the message; Enter pressed again
  // while the code is checked sends nothing more.
  const auto enables = [&] {
    // One path serves several actions, among them "info" and "twofa_enable", so a plain request
    // count would mix them. The bodies are searched for the action instead.
    int n = 0;
    for (const QJsonValue& b : double_.asked("/api/app/account").value("bodies").toArray())
      if (b.toObject().value("action") == "twofa_enable") ++n;
    return n;
  };
  // Five digits can never equal a six-digit code, so this one is wrong at whatever moment the test
  // runs.
  ASSERT_TRUE(type("Код", "12345"));
  screen.key(Qt::Key_Return);
  screen.key(Qt::Key_Return);
  ASSERT_TRUE(screen.waitFor("Код не подошёл. Проверьте время на телефоне и введите свежий код.", 30s));
  // Counted after the refusal is on screen, when the first request has been answered and a second
  // one would have had its chance to go out.
  EXPECT_EQ(enables(), 1);
  // The page's reload after switching on fails: the codes show all the same.
  AppWorld::service().control("POST", "/account/script",
                              {{"path", "/api/app/account"}, {"action", "info"}, {"unreachable", true},
                               {"times", int(AppWorld::service().addresses().size())}});
  // The failure scripted above lasts for as many requests as the service has addresses, so trying
  // each of them once still ends in failure. The right code replaces the wrong one in the same
  // field.
  ASSERT_TRUE(type("Код", timeCode(key)));
  ASSERT_TRUE(screen.tap("Включить"));
  ASSERT_TRUE(screen.waitFor("Резервные коды", 30s));
  EXPECT_TRUE(screen.shows("Сохраните их сейчас: каждый код входит один раз, если телефона с аутентификатором не будет под рукой. Больше они не покажутся."));
  QQuickItem* codesItem = screen.find("Коды");
  ASSERT_TRUE(codesItem);
  // The codes stand in one text item, one to a line, so splitting at line breaks gives the list.
  // The copy button is later expected to yield the same text joined again.
  const QStringList codes = codesItem->property("text").toString().split('\n');
  // An ASSERT, because the first code is used further down to switch the protection off.
  ASSERT_EQ(codes.size(), 8);
  EXPECT_TRUE(screen.shot("recovery-codes-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("recovery-codes-dark"));
  screen.setDark(false);
  narrowShot("recovery-codes");
  ASSERT_TRUE(clickButton("Копировать"));
  ASSERT_TRUE(screen.waitFor("Список скопирован", 30s));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), codes.join('\n'));
  ASSERT_TRUE(clickButton("Сохранил"));
  // The dialog must be wholly gone before the next click, or its popup would take it.
  ASSERT_TRUE(dialogGone("Резервные коды"));
  ASSERT_TRUE(screen.waitFor("Двухфакторная защита включена. Другие устройства вышли из аккаунта.", 30s));
  // The page's refresh brings the new state.
  EXPECT_TRUE(screen.shows("Включить"));
  ASSERT_TRUE(screen.clickAt(screen.findAs("Обновить", "QQuickAbstractButton")));
  ASSERT_TRUE(screen.waitFor("При входе нужен код из приложения-аутентификатора · резервных кодов: 8", 30s));
  // The rest of the app knows: the deletion page will ask for a code.
  ASSERT_TRUE(waitUntil([&] { return model().hasTotp(); }));
  // Searched after the codes were fetched, shown, copied and confirmed, so a line written at one
  // of those steps would be found.
  EXPECT_FALSE(loggedAny(codes));

  // Out from the settings, and back in with the mailed code and the second factor.
  ASSERT_TRUE(screen.clickAt(screen.findAs("Настройки", "SideItem")));
  ASSERT_TRUE(screen.waitFor("Выйти", 20s)) << screen.dump().toStdString();
  ASSERT_TRUE(screen.tap("Выйти"));
  ASSERT_TRUE(screen.waitFor("Выйти из приложения?", 20s));
  // The page behind the question has a "Выйти" of its own; the last one drawn is the question's.
  ASSERT_TRUE(clickButton("Выйти"));
  ASSERT_TRUE(screen.waitFor("Продолжить с почтой", 30s));
  // The sign-in screen can show before the session is cleared, so the model is waited for
  // separately before signing in again.
  ASSERT_TRUE(waitUntil([&] { return !model().session; }));
  ASSERT_TRUE(screen.tap("Продолжить с почтой"));
  ASSERT_TRUE(screen.waitFor("Вход по почте", 20s));
  ASSERT_TRUE(screen.clickAt(screen.named("email")));
  for (const QChar c : QStringLiteral("olga@example.ru")) QTest::keyClick(&screen.window(), c.toLatin1());
  QTest::keyClick(&screen.window(), Qt::Key_Return);
  ASSERT_TRUE(screen.waitFor("Код из письма", 30s));
  // The field for the code can show before the service has the letter on record. Typing at once
  // could send an empty code.
  ASSERT_TRUE(waitUntil([&] { return !double_.mailedCode("olga@example.ru").isEmpty(); }));
  ASSERT_TRUE(screen.clickAt(screen.named("mail-code")));
  // No Enter and no button follow: the last digit of the mailed code moves the sign-in on by
  // itself.
  for (const QChar c : double_.mailedCode("olga@example.ru")) QTest::keyClick(&screen.window(), c.toLatin1());
  ASSERT_TRUE(screen.waitFor("Код аутентификатора", 30s));
  // The mailed code alone gives no session; it must come from the second factor below.
  EXPECT_FALSE(model().session.has_value());
  ASSERT_TRUE(screen.clickAt(screen.named("second-factor")));
  // Worked out again from the key read off the setup page, since the code used to switch on
  // belongs to an earlier time step or will soon.
  for (const QChar c : timeCode(key)) QTest::keyClick(&screen.window(), c.toLatin1());
  ASSERT_TRUE(screen.tap("Подтвердить"));
  ASSERT_TRUE(waitUntil([&] { return model().session.has_value() && model().me.has_value(); }, 20s));

  // Off, with a recovery code.
  ASSERT_TRUE(screen.waitFor("Аккаунт", 20s));
  ASSERT_TRUE(screen.tap("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("olga@example.ru", 20s));
  ASSERT_TRUE(screen.tap("olga@example.ru"));
  ASSERT_TRUE(screen.waitFor("Выключить", 20s));
  ASSERT_TRUE(screen.tap("Выключить"));
  ASSERT_TRUE(screen.waitFor("Выключить защиту?", 30s));
  // An empty code goes nowhere.
  ASSERT_TRUE(clickButton("Дальше"));
  // The question is still open after the empty answer, so the recovery code can be typed into the
  // same field.
  EXPECT_TRUE(screen.shows("Выключить защиту?"));
  // A recovery code is taken in the field meant for the authenticator's code. None of the eight
  // has been used so far.
  ASSERT_TRUE(type("Код", codes.first()));
  ASSERT_TRUE(clickButton("Дальше"));
  ASSERT_TRUE(screen.waitFor("Двухфакторная защита выключена.", 30s));
  ASSERT_TRUE(screen.waitFor("Включить", 30s));
  ASSERT_TRUE(waitUntil([&] { return !model().hasTotp(); }));
  // Read from the service, so the change is not just the model's view of it.
  EXPECT_FALSE(profile("olga@example.ru").value("twofa").toBool());
}

TEST_F(Account, NewRecoveryCodesAreShownOnceAndAWrongCodeSaysSo) {
  double_.addAccount("olga@example.ru", oneSub(), {}, {}, "s-1");
  AppWorld::service().control("POST", "/account/add",
                              {{"email", "olga@example.ru"}, {"me", oneSub()}, {"totp_key", "JBSWY3DPEHPK3PXP"},
                               {"recovery", QJsonArray{"aaaa-bbbb"}}, {"session", "s-1"}});
  double_.link("k1", QJsonArray{testing::location("🇩🇪 Германия")});
  // The service knows "s-1" as a session of this account. With it in the keychain before the
  // start, the app comes up signed in without passing the sign-in screen.
  world.storeSecret("session", "s-1");
  openAccountPage();
  ASSERT_TRUE(screen.waitFor("Новые резервные коды", 30s));
  ASSERT_TRUE(screen.tap("Новые резервные коды"));
  ASSERT_TRUE(screen.waitFor("Введите код из приложения-аутентификатора. Старые резервные коды перестанут работать.", 30s)) << screen.dump().toStdString();
  EXPECT_TRUE(screen.shot("code-dialog-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("code-dialog-dark"));
  screen.setDark(false);
  narrowShot("code-dialog");
  // Cancelling sends nothing.
  const int before = double_.count("/api/app/account");
  ASSERT_TRUE(clickButton("Отмена"));
  ASSERT_TRUE(dialogGone("Введите код из приложения-аутентификатора. Старые резервные коды перестанут работать."));
  EXPECT_EQ(double_.count("/api/app/account"), before);

  ASSERT_TRUE(screen.tap("Новые резервные коды"));
  ASSERT_TRUE(type("Код", "000000") );
  ASSERT_TRUE(clickButton("Дальше"));
  ASSERT_TRUE(screen.waitFor("Код не подошёл. Проверьте время на телефоне и введите свежий код.", 30s));
  // A refused code closes the dialog and leaves its message on the page, so the next try begins
  // again from the button.
  ASSERT_TRUE(dialogGone("Введите код из приложения-аутентификатора. Старые резервные коды перестанут работать."));
  ASSERT_TRUE(screen.tap("Новые резервные коды"));
  // The key is the one given to the account above, so the service and the test work out the same
  // code.
  ASSERT_TRUE(type("Код", timeCode("JBSWY3DPEHPK3PXP")));
  ASSERT_TRUE(clickButton("Дальше"));
  ASSERT_TRUE(screen.waitFor("Резервные коды", 30s));
  EXPECT_TRUE(screen.shows("каждый код входит один раз, если телефона с аутентификатором не будет под рукой. Больше они не покажутся."));
  const QStringList codes = screen.find("Коды")->property("text").toString().split('\n');
  // Eight new codes where the account was set up with a single one, so they replace the old list
  // and are not the old list shown again.
  EXPECT_EQ(codes.size(), 8);
  ASSERT_TRUE(clickButton("Сохранил"));
  ASSERT_TRUE(screen.waitGone("Резервные коды", 30s));
  // Shown once: closed, they are nowhere on the screen or in the log.
  EXPECT_FALSE(screen.shows(codes.join('\n')));
  EXPECT_FALSE(loggedAny(codes));
}

TEST_F(Account, AnotherSessionEndsAndThisOneStays) {
  signIn(world, oneSub(), germany());
  // The same address is added again with another session, which stands for a second device signed
  // in to this account.
  AppWorld::service().control("POST", "/account/add",
                              {{"email", "olga@example.ru"}, {"me", oneSub()}, {"session", "s-2"}});
  AppWorld::service().control(
      "POST", "/profile/set",
      {{"email", "olga@example.ru"},
       {"passkeys", QJsonArray{QJsonObject{{"id", 7}, {"name", "Ноутбук"}, {"created", 1767225600}},
                               QJsonObject{{"id", 8}}}}});
  // Two sessions must exist beforehand. Without this check the count of one further down could be
  // true from the start.
  ASSERT_EQ(profile("olga@example.ru").value("sessions").toInt(), 2);
  openAccountPage();
  ASSERT_TRUE(screen.waitFor("Ноутбук", 30s));
  // A key without a name or dates.
  EXPECT_TRUE(screen.shows("Ключ доступа"));
  EXPECT_TRUE(screen.shot("account-passkeys-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("account-passkeys-dark"));
  screen.setDark(false);
  narrowShot("account-passkeys");
  ASSERT_TRUE(screen.tap("Выйти на других устройствах"));
  ASSERT_TRUE(screen.waitFor("Выйти на других устройствах?", 30s));
  EXPECT_TRUE(screen.shot("logout-others-question-light"));
  ASSERT_TRUE(clickButton("Выйти"));
  ASSERT_TRUE(screen.waitFor("Готово: на других устройствах вход завершён.", 30s));
  ASSERT_TRUE(dialogGone("Выйти на других устройствах?"));
  EXPECT_EQ(profile("olga@example.ru").value("sessions").toInt(), 1);
  // The one session left is this app's own: the model has kept it, while the service has gone from
  // two to one.
  EXPECT_TRUE(model().session.has_value());

  // A passkey goes after its question.
  const QList<QQuickItem*> bins = screen.collect("Удалить");
  ASSERT_EQ(bins.size(), 2);
  ASSERT_TRUE(screen.clickAt(bins.first()));
  ASSERT_TRUE(screen.waitFor("Удалить ключ доступа «Ноутбук»?", 30s));
  // Now the question is over the page, and the last button of that text is the one in it.
  ASSERT_TRUE(clickButton("Удалить"));
  ASSERT_TRUE(screen.waitFor("Ключ удалён.", 30s));
  ASSERT_TRUE(screen.waitGone("Ноутбук", 30s));
}

// --- e-mail and Telegram links ------------------------------------------------------

TEST_F(Account, AnEmailLinkAfterAWrongCodeMergesTheOtherAccount) {
  // Signed in by Telegram, no e-mail; the address belongs to another account.
  const QJsonObject tgOnly{{"account", QJsonObject{{"name", "Ольга"}, {"tg", true}, {"tg_name", "@olga"}, {"balance", 100}}},
                           {"subs", QJsonArray{sub("u1", "Дом", 12, link)}}};
  // An account without an e-mail, filed under a key of its own. The session belongs to this one,
  // so it is the account that stays after the merge.
  double_.addAccount("tg-olga", tgOnly, {}, {}, "s-1");
  // The account that already owns the address: 250 on its balance and a subscription of its own.
  // Merged with the 100 of the first, the balance is 350 and there are two subscriptions.
  double_.addAccount("olga@example.ru",
                     {{"account", QJsonObject{{"email", "olga@example.ru"}, {"balance", 250}}},
                      {"subs", QJsonArray{sub("u9", "Работа", 40, link)}}});
  double_.link("k1", QJsonArray{testing::location("🇩🇪 Германия")});
  world.storeSecret("session", "s-1");
  // Without an e-mail the head card shows the Telegram line, so that is what is tapped.
  openAccountPage("Telegram привязан");
  EXPECT_TRUE(screen.shows("@olga"));
  ASSERT_TRUE(screen.tap("Привязать почту"));
  ASSERT_TRUE(screen.waitFor("Пришлём код на эту почту.", 30s));
  // The page's one field takes the keys at once, however it was opened.
  {
    QQuickItem* field = screen.findAs("Почта", "QQuickTextField");
    ASSERT_TRUE(field);
    // Focus is awaited together with the end of the page's transition, since it may move while the
    // page slides in. On failure the class of the item that holds it is printed.
    EXPECT_TRUE(waitUntil([&] { return screen.settled() && field->hasActiveFocus(); }))
        << "focus on " << (screen.window().activeFocusItem() ? screen.window().activeFocusItem()->metaObject()->className() : "none");
  }
  EXPECT_TRUE(screen.shot("email-link-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("email-link-dark"));
  screen.setDark(false);
  narrowShot("email-link");
  // The blanks around the address stay in the field, which type insists on. The message below
  // names the address without them, so they are cut off on the way.
  ASSERT_TRUE(type("Почта", "  olga@example.ru "));
  ASSERT_TRUE(screen.tap("Получить код"));
  ASSERT_TRUE(screen.waitFor("Код отправлен на olga@example.ru. Письмо может идти пару минут; проверьте и «Спам».", 30s));
  // The address cannot be edited while its code is awaited, so a code is never entered beside an
  // address it was not sent to.
  EXPECT_FALSE(screen.findAs("Почта", "QQuickTextField")->isEnabled());
  EXPECT_TRUE(screen.shot("email-link-sent-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("email-link-sent-dark"));
  screen.setDark(false);
  narrowShot("email-link-sent");
  // Picks a code sure to be wrong: if the letter happens to hold 000000, then 111111 is typed.
  ASSERT_TRUE(type("Код из письма", "000000" == mailed("olga@example.ru") ? "111111" : "000000"));
  ASSERT_TRUE(screen.tap("Привязать"));
  ASSERT_TRUE(screen.waitFor("Неверный или устаревший код.", 30s));
  // «Другая почта» starts over: the next letter's form comes without the old code.
  ASSERT_TRUE(screen.tap("Другая почта"));
  ASSERT_TRUE(screen.waitFor("Получить код"));
  EXPECT_FALSE(screen.shows("Неверный или устаревший код."));
  ASSERT_TRUE(screen.tap("Получить код"));
  ASSERT_TRUE(screen.waitFor("Код отправлен на olga@example.ru. Письмо может идти пару минут; проверьте и «Спам».", 30s));
  // Looked up anew, because the code field went away with the form that was started over.
  QQuickItem* codeField = screen.findAs("Код из письма", "QQuickTextField");
  ASSERT_TRUE(codeField);
  EXPECT_EQ(codeField->property("text").toString(), "");
  // Read after the second letter was sent, so it is the code that counts now and not the first
  // one.
  ASSERT_TRUE(type("Код из письма", mailed("olga@example.ru")));
  ASSERT_TRUE(screen.tap("Привязать"));
  ASSERT_TRUE(screen.waitFor("Аккаунты объединены: подписки, баланс и заказы второго аккаунта теперь здесь.", 20s));
  ASSERT_TRUE(screen.waitFor("Вход по коду из письма", 30s));
  // The model follows: both subscriptions and the summed balance.
  ASSERT_TRUE(waitUntil([&] { return model().subs.size() == 2 && model().balance() == 350; }, 20s));
  // The record that owned the address is gone from the service; what it held now belongs to the
  // account that signed in.
  EXPECT_FALSE(profile("olga@example.ru").value("exists").toBool());
}

TEST_F(Account, ATelegramLinkIsConfirmedInTheBotAndItsPollEnds) {
  testing::Opened opened;
  signIn(world, oneSub(), germany());
  openAccountPage();
  ASSERT_TRUE(screen.tap("Привязать Telegram"));
  ASSERT_TRUE(screen.waitFor("Ждём подтверждения", 30s));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  EXPECT_TRUE(opened.urls().first().startsWith("https://t.me/kolv_test_bot?start=tl-"));
  EXPECT_TRUE(screen.shot("telegram-dialog-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("telegram-dialog-dark"));
  // The dialog's spinner turns in the accent, in the dark scheme too.
  for (const QString& f : screen.faults()) EXPECT_FALSE(f.startsWith("a spinner")) << f.toStdString();
  screen.setDark(false);
  narrowShot("telegram-dialog");

  // Waiting: a poll every 2 seconds of the model's clock.
  const auto polls = [&] {
    // Counts just the polls among the account requests, so that the page loading its data does not
    // disturb the number.
    int n = 0;
    for (const QJsonValue& b : double_.asked("/api/app/account").value("bodies").toArray())
      if (b.toObject().value("action") == "tg_poll") ++n;
    return n;
  };
  world.clock.advance(2s);
  // The model's clock moves when the test moves it, so one step of 2 seconds gives exactly one
  // poll however long this wait takes in real time.
  ASSERT_TRUE(waitUntil([&] { return polls() == 1; }));
  EXPECT_TRUE(screen.shows("Ждём подтверждения"));
  // Past the code's ten minutes in the bot the dialog still waits and asks,
  // with no word of its own: only the service's word or «Отмена» ends it.
  TelegramLink* poller = nullptr;
  // The poller is not a visual item, so it is searched for in the QObject tree, by its real type.
  for (QObject* o : screen.window().contentItem()->findChildren<QObject*>())
    if (auto* t = qobject_cast<TelegramLink*>(o)) poller = t;
  ASSERT_TRUE(poller);
  // Includes what was asked up to now, so the loop below counts new requests from here.
  const int first = double_.count("/api/app/account");
  // Starts at 2 seconds, because the clock has already been moved once since the dialog opened.
  std::chrono::seconds waited = 2s;
  // Eleven minutes of polls, one by one: the window is hidden meanwhile, so
  // a busy machine's renderer does not draw a spinner frame between them.
  screen.window().hide();
  // The clock is moved on while no poll is under way, so each step can start one of its own. 330
  // polls of 2 seconds are 660 seconds, or eleven minutes, of the model's time, within at most 120
  // seconds of real time.
  ASSERT_TRUE(waitUntil([&] {
    if (double_.count("/api/app/account") >= first + 330) return true;
    if (!poller->polling()) {
      world.clock.advance(2s);
      waited += 2s;
    }
    return false;
  }, 120s));
  screen.window().show();
  // Adds up the steps actually made, to prove that the ten minutes were really passed.
  EXPECT_GT(waited, 10min);
  // Shows that the requests at the end are polls and not reloads of the page.
  EXPECT_EQ(double_.lastBody("/api/app/account").value("action").toString(), "tg_poll");
  EXPECT_TRUE(screen.shows("Ждём подтверждения"));
  EXPECT_TRUE(screen.shows("Открыть Telegram"));
  EXPECT_FALSE(screen.shows("Попробовать ещё раз"));
  EXPECT_TRUE(screen.shot("telegram-dialog-later-light"));
  // The code on screen is the one the bot is told.
  QString shownCode;
  // The dialog's code has four digits, so each number from 1000 to 9999 is tried until one is on
  // the screen. The search stops at the first.
  for (int d = 1000; d <= 9999 && shownCode.isEmpty(); ++d)
    if (screen.shows(QString::number(d))) shownCode = QString::number(d);
  ASSERT_FALSE(shownCode.isEmpty());
  // Plays the bot: it confirms the code read off the screen. The app learns of it at its next
  // poll, which the step of 2 seconds below sets off.
  AppWorld::service().control("POST", "/profile/tg", {{"code", shownCode}, {"name", "@olga_tg"}});
  world.clock.advance(2s);
  ASSERT_TRUE(screen.waitFor("Telegram привязан: теперь можно входить и через него.", 30s));
  ASSERT_TRUE(screen.waitFor("@olga_tg", 30s));
  ASSERT_TRUE(waitUntil([&] { return model().hasTelegram(); }));
}

// No browser for the bot's link: a snack says so over the dialog, whose
// code stays for the bot on another device; pressed again, asked again.
TEST_F(Account, ATelegramLinkTheDesktopCannotOpenSaysSoAndKeepsTheCode) {
  // An opener that fails with exit code 3, in place for the whole test, so both attempts below
  // fail in the same way.
  testing::Opened none("exit 3");
  signIn(world, oneSub(), germany());
  openAccountPage();
  ASSERT_TRUE(screen.tap("Привязать Telegram"));
  ASSERT_TRUE(screen.waitFor("Ждём подтверждения", 30s));
  ASSERT_TRUE(screen.waitFor("Не удалось открыть браузер", 60s));
  // One attempt so far, so the app did not try again by itself.
  EXPECT_EQ(none.urls().size(), 1);
  EXPECT_TRUE(screen.shows("Ждём подтверждения"));
  EXPECT_TRUE(screen.shot("telegram-no-browser-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("telegram-no-browser-dark"));
  screen.setDark(false);
  narrowShot("telegram-no-browser");
  ASSERT_TRUE(clickButton("Открыть Telegram"));
  ASSERT_TRUE(waitUntil([&] { return none.urls().size() == 2; }, 60s));
  // The second press hands over the same address, so no new code was made and the one on screen
  // still fits the link.
  EXPECT_EQ(none.urls().last(), none.urls().first());
  EXPECT_TRUE(screen.shows("Ждём подтверждения"));
}

TEST_F(Account, ClosingTheTelegramDialogStopsItsPoll) {
  signIn(world, oneSub(), germany());
  openAccountPage();
  ASSERT_TRUE(screen.tap("Привязать Telegram"));
  ASSERT_TRUE(screen.waitFor("Ждём подтверждения", 30s));
  ASSERT_TRUE(clickButton("Отмена"));
  ASSERT_TRUE(screen.waitGone("Ждём подтверждения", 30s));
  // Taken after the dialog has gone, so polls from while it was open are in the number.
  const int after = double_.count("/api/app/account");
  // Five times the poll interval, enough for a timer that is still running to fire.
  world.clock.advance(10s);
  // The condition is never true, so this just runs the event loop for 300 ms of real time and its
  // result is of no interest. A request set off by the clock would reach the service meanwhile.
  waitUntil([] { return false; }, 300ms);
  EXPECT_EQ(double_.count("/api/app/account"), after);
  EXPECT_FALSE(screen.shows("Telegram привязан: теперь можно входить и через него."));
}

// --- deletion -----------------------------------------------------------------------

TEST_F(Account, DeletionWithTheWordAndTheCodeEndsOnTheSignInScreen) {
  // Set up in one go with a TOTP key, its session and two subscriptions. The page's count of 2 and
  // its balance line are checked against these values.
  AppWorld::service().control("POST", "/account/add",
                              {{"email", "olga@example.ru"}, {"me", QJsonObject{
                                  {"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"totp", true}, {"balance", 350}}},
                                  {"subs", QJsonArray{sub("u1", "Дом", 12, link), sub("u2", "Дача", 3, link)}}}},
                               {"totp_key", "JBSWY3DPEHPK3PXP"}, {"session", "s-1"}});
  double_.link("k1", QJsonArray{testing::location("🇩🇪 Германия")});
  world.storeSecret("session", "s-1");
  openAccountPage();
  ASSERT_TRUE(screen.tap("Удалить аккаунт"));
  ASSERT_TRUE(screen.waitFor("Удаление аккаунта", 30s));
  EXPECT_TRUE(screen.shows("Все подписки (2) и оставшиеся дни: VPN перестанет работать на всех устройствах."));
  // The amount is formatted by the app's own function, so the check does not depend on how sums of
  // money are written.
  EXPECT_TRUE(screen.shows("Баланс " + shop_data::rub(350) + ": он не возвращается."));
  QQuickItem* button = screen.findAs("Удалить аккаунт навсегда", "QQuickAbstractButton");
  ASSERT_TRUE(button);
  EXPECT_FALSE(button->isEnabled());
  // Lower case and surrounding blanks are accepted for the word. The button stays off at the next
  // check because of the code, which is one digit short.
  ASSERT_TRUE(type("Введите УДАЛИТЬ или DELETE", " delete "));
  ASSERT_TRUE(type("Код из приложения-аутентификатора", "12345"));
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(screen.shot("delete-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("delete-dark"));
  screen.setDark(false);
  narrowShot("delete");
  // A wrong code: the service says so, the fields keep their text.
  ASSERT_TRUE(type("Код из приложения-аутентификатора", "123456" == timeCode("JBSWY3DPEHPK3PXP") ? "654321" : "123456"));
  ASSERT_TRUE(button->isEnabled());
  ASSERT_TRUE(screen.clickAt(button));
  ASSERT_TRUE(screen.waitFor("Код из приложения-аутентификатора не подошёл.", 30s));
  // After a refusal the word is still in its field, so just the code is typed again, and the same
  // button is pressed.
  ASSERT_TRUE(type("Код из приложения-аутентификатора", timeCode("JBSWY3DPEHPK3PXP")));
  ASSERT_TRUE(screen.clickAt(button));
  ASSERT_TRUE(waitUntil([&] { return !model().session; }, 20s));
  ASSERT_TRUE(screen.waitFor("Войти через Telegram", 20s));
  // The service has dropped the account too; being signed out alone would not prove it was
  // deleted.
  EXPECT_FALSE(profile("olga@example.ru").value("exists").toBool());
  // Nothing of the account is left in the store or the keychain.
  for (const StoredItem& item : storedItems()) {
    if (item.keptOnSignOut) continue;
    // Takes the length along with the data, so it does not rely on a terminating zero.
    const QString key = QString::fromLatin1(item.name.data(), qsizetype(item.name.size()));
    // Secrets are read once and must be gone already, while texts are given up to ten seconds.
    // Items of another kind are not looked at.
    if (item.kind == StoredItem::Kind::Secret) {
      const std::optional<QString> left = await(world.secrets->read(key));
      EXPECT_FALSE(left.has_value()) << key.toStdString();
    } else if (item.kind == StoredItem::Kind::Text) {
      // The sign-out's last steps may still run behind the sign-in screen.
      EXPECT_TRUE(waitUntil([&] { return !world.storedText(key).has_value(); }, 10s)) << key.toStdString();
    }
  }
}


// --- invitations and gifts ----------------------------------------------------------

TEST_F(Account, InvitationsAndAGiftBoughtFromTheBalance) {
  signIn(world, oneSub(), germany());
  // The account is signed in first, so that the address named here exists. Each gift option is a
  // pair of months and price: 1 month for 300 and 12 for 2400. The values of "ref" come back in
  // the texts checked below, such as 12.5 as "12,50 ₽".
  AppWorld::service().control(
      "POST", "/invite/set",
      {{"email", "olga@example.ru"},
       {"ref", QJsonObject{{"invitee_days", 1}, {"site", "https://kolv.example/r/olga"}, {"brought", 3},
                           {"ready", 12.5}, {"tier", QJsonObject{{"level", 1}, {"pct", 20}, {"next_at", 5}, {"left", 2}}}}},
       {"gift_options", QJsonArray{QJsonArray{1, 300}, QJsonArray{12, 2400}}},
       {"gifts", QJsonArray{QJsonObject{{"code", "GIFT-OLD1"}, {"months", 3}, {"redeemed", 1767225600}}}}});
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("Пригласить и подарить", 30s));
  ASSERT_TRUE(screen.tap("Пригласить и подарить"));
  ASSERT_TRUE(screen.waitFor("Пригласить друга", 30s));
  EXPECT_TRUE(screen.shows("Друг получит +1 день к первой оплате, а вы — 20% с каждой его оплаты деньгами: на баланс или в USDT."));
  EXPECT_TRUE(screen.shows("Уровень 1 · 20%"));
  EXPECT_TRUE(screen.shows("Пришли по ссылке: 3 · до уровня 2: ещё 2 платящих"));
  EXPECT_TRUE(screen.shows("Доступно 12,50 ₽"));
  EXPECT_TRUE(screen.shows("GIFT-OLD1 · 3 месяца"));
  EXPECT_TRUE(screen.shot("invite-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("invite-dark"));
  screen.setDark(false);
  narrowShot("invite");

  // The link to the clipboard.
  ASSERT_TRUE(clickButton("Копировать"));
  ASSERT_TRUE(screen.waitFor("Ссылка скопирована", 30s));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://kolv.example/r/olga");

  // A gift of one month from the balance of 350, after its question.
  ASSERT_TRUE(screen.waitFor("Подарить за " + shop_data::rub(300), 30s));
  ASSERT_TRUE(clickButton("Подарить за " + shop_data::rub(300)));
  ASSERT_TRUE(screen.waitFor("Списать " + shop_data::rub(300) + " с баланса?", 30s));
  EXPECT_TRUE(screen.shot("gift-question-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("gift-question-dark"));
  screen.setDark(false);
  narrowShot("gift-question");
  ASSERT_TRUE(clickButton("Купить"));
  ASSERT_TRUE(screen.waitFor("Подарочный код готов", 30s));
  QQuickItem* code = screen.find("Код");
  ASSERT_TRUE(code);
  // Just the prefix is checked, since the service makes up the rest of the code.
  EXPECT_TRUE(code->property("text").toString().startsWith("GIFT-"));
  EXPECT_TRUE(screen.shot("gift-ready-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("gift-ready-dark"));
  screen.setDark(false);
  narrowShot("gift-ready");
  // The dialog's button copies the code it shows, and says so.
  const QString shownCode = code->property("text").toString();
  ASSERT_TRUE(clickButton("Копировать"));
  // The clipboard still held the invitation link, so equality here shows that this press did the
  // copying.
  ASSERT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == shownCode; }));
  ASSERT_TRUE(screen.waitFor("Код скопирован"));
  ASSERT_TRUE(clickButton("Поделиться"));
  ASSERT_TRUE(screen.waitFor("Текст скопирован: вставьте его в сообщение", 30s));
  // 350 less the 300 for the gift.
  ASSERT_TRUE(waitUntil([&] { return model().balance() == 50; }, 20s));

  // Twelve months now cost more than the balance: a top-up is offered.
  ASSERT_TRUE(dialogGone("Подарочный код готов"));
  // Sharing has closed the dialog without a further click, so the page can be used again. The year
  // costs 2400 and 50 is left, hence the top-up of 2350.
  ASSERT_TRUE(screen.tap("1 год"));
  ASSERT_TRUE(screen.waitFor("Пополнить на " + shop_data::rub(2350) + " и подарить", 30s));
  EXPECT_TRUE(screen.shows("Деньги придут на баланс, потом нажмите «Подарить» ещё раз."));
}

TEST_F(Account, AGiftAfterATopUpThroughThePaymentPage) {
  testing::Opened opened;
  testing::ShopDouble shop(AppWorld::service());
  shop.reset();
  signIn(world, {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", 100}}},
                {"subs", QJsonArray{sub("u1", "Дом", 12, link)}}}, germany());
  AppWorld::service().control(
      "POST", "/invite/set",
      {{"email", "olga@example.ru"},
       {"ref", QJsonObject{{"invitee_days", 5}, {"site", "https://kolv.example/r/olga"}}},
       {"gift_options", QJsonArray{QJsonArray{1, 300}}},
       {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}},
                              QJsonObject{{"id", 2}, {"label", "СБП"}, {"fee", 3}}}}});
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("Пригласить и подарить", 30s));
  ASSERT_TRUE(screen.tap("Пригласить и подарить"));
  // 300 against 100: short by 200, so a top-up with a method chosen here.
  ASSERT_TRUE(screen.waitFor("Пополнить на " + shop_data::rub(200) + " и подарить", 30s)) << screen.dump().toStdString();
  EXPECT_TRUE(screen.shows("Способ оплаты"));
  EXPECT_TRUE(screen.shows("Деньги придут на баланс, потом нажмите «Подарить» ещё раз."));
  // The second method, with id 2. The payment request further down must carry that id and not the
  // first in the list.
  ASSERT_TRUE(screen.tap("СБП"));
  EXPECT_TRUE(screen.shot("gift-short-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("gift-short-dark"));
  screen.setDark(false);
  narrowShot("gift-short");

  // No question when the balance is short: the purchase, then its payment.
  ASSERT_TRUE(clickButton("Пополнить на " + shop_data::rub(200) + " и подарить"));
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(200), 30s));
  EXPECT_FALSE(screen.shows("Списать " + shop_data::rub(300) + " с баланса?"));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  const QJsonArray bodies = double_.asked("/api/app/invite").value("bodies").toArray();
  // An ASSERT, because the next line reaches for the body before the last, which must exist.
  ASSERT_GE(bodies.size(), 2);
  // The order matters: the purchase is made first, and the payment with the chosen method comes
  // after it.
  const QJsonObject first = bodies.at(bodies.size() - 2).toObject();
  EXPECT_EQ(first.value("action").toString(), "gift_buy");
  EXPECT_EQ(first.value("months").toInt(), 1);
  EXPECT_FALSE(first.value("nonce").toString().isEmpty());
  const QJsonObject second = bodies.last().toObject();
  EXPECT_EQ(second.value("action").toString(), "gift_pay");
  EXPECT_EQ(second.value("method").toInt(), 2);
  EXPECT_TRUE(screen.shot("gift-waiting-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("gift-waiting-dark"));
  screen.setDark(false);

  // The person pays on the page the browser opened and comes back.
  const QString back = shop.pay(opened.urls().last());
  ASSERT_EQ(back, "kolv://paid");
  // Handed to the model directly, in place of the desktop passing on a link of the app's own
  // scheme.
  model().onLink(QUrl(back));
  ASSERT_TRUE(screen.waitFor("Баланс пополнен", 30s));
  EXPECT_TRUE(screen.shows("Теперь денег хватает: нажмите «Подарить» ещё раз, и код появится в списке."));
  EXPECT_TRUE(screen.shot("gift-paid-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("gift-paid-dark"));
  screen.setDark(false);
  ASSERT_TRUE(clickButton("Готово"));

  // Back on the page with the money: now the gift asks first and is bought.
  ASSERT_TRUE(screen.waitFor("Подарить за " + shop_data::rub(300), 30s));
  // With 100 and the paid 200 the balance covers the price of 300, so there is nothing left to pay
  // by another method.
  EXPECT_FALSE(screen.shows("Способ оплаты"));
  ASSERT_TRUE(clickButton("Подарить за " + shop_data::rub(300)));
  ASSERT_TRUE(screen.waitFor("Списать " + shop_data::rub(300) + " с баланса?", 30s));
  ASSERT_TRUE(clickButton("Купить"));
  ASSERT_TRUE(screen.waitFor("Подарочный код готов", 30s));
  EXPECT_TRUE(screen.shows("Пригласить друга"));
  // 100 and 200 paid in, less the 300 for the gift, leaves nothing.
  ASSERT_TRUE(waitUntil([&] { return model().balance() == 0; }, 20s));
  // Neither an open order nor an outcome is left behind for another page to pick up.
  EXPECT_FALSE(model().order);
  EXPECT_FALSE(model().shopResult.has_value());
}

// A purchase's outcome belongs to the page that made it: one finished on
// another page is not shown when this page opens, and this page's own ends
// with it.
TEST_F(Account, TheInvitePageOpensOnItsOwnStateAndItsOutcomeEndsWithIt) {
  testing::Opened opened;
  testing::ShopDouble shop(AppWorld::service());
  shop.reset();
  signIn(world, {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", 100}}},
                {"subs", QJsonArray{sub("u1", "Дом", 12, link)}}}, germany());
  AppWorld::service().control(
      "POST", "/invite/set",
      {{"email", "olga@example.ru"},
       {"ref", QJsonObject{{"invitee_days", 5}, {"site", "https://kolv.example/r/olga"}}},
       {"gift_options", QJsonArray{QJsonArray{1, 300}}},
       {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}}}}});
  const QString topUp = "Пополнить на " + shop_data::rub(200) + " и подарить";
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("Пригласить и подарить", 30s));
  // Puts the model in the state a finished subscription purchase leaves, before the page opens.
  // The call of notify below tells the views about it, since setting the fields does not.
  model().shopResult = QStringLiteral("done");
  model().shopWhat = QStringLiteral("sub");
  model().notify();
  ASSERT_TRUE(screen.tap("Пригласить и подарить"));
  ASSERT_TRUE(screen.waitFor(topUp, 30s)) << screen.dump().toStdString();
  // "Готово" is the button of an outcome. It is looked for after the page's own content is there,
  // so its absence means something.
  EXPECT_FALSE(screen.shows("Готово"));

  ASSERT_TRUE(clickButton(topUp));
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(200), 30s));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  const QString back = shop.pay(opened.urls().last());
  ASSERT_EQ(back, "kolv://paid");
  model().onLink(QUrl(back));
  ASSERT_TRUE(screen.waitFor("Баланс пополнен", 30s));
  // Leaves by going back and not by the outcome's own button, so clearing it falls to the page's
  // end.
  ASSERT_TRUE(screen.tap("Назад"));
  ASSERT_TRUE(screen.waitGone("Баланс пополнен", 30s));
  // Checked on the model, because the text would vanish along with the page even if the outcome
  // were kept.
  EXPECT_TRUE(waitUntil([&] { return !model().shopResult.has_value(); }));
  ASSERT_TRUE(screen.tap("Пригласить и подарить"));
  // The button now offers the gift itself: 100 and 200 make the 300 it costs. The money stayed
  // while the message about it went.
  ASSERT_TRUE(screen.waitFor("Подарить за " + shop_data::rub(300), 30s)) << screen.dump().toStdString();
  EXPECT_FALSE(screen.shows("Баланс пополнен"));
}

}  // namespace
}  // namespace kolv::test
