// The shell's keys over dialogs and modal screens, as a person presses
// them: the real model, the service double, keys on the real window.
#include <QJsonArray>
#include <QJsonObject>
#include <QImage>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "account_double.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/ui/contrast.h"
#include "harness.h"
#include "screen.h"
#include "shop_double.h"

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

// A person with only the keys: Tab goes through every control of a page in
// reading order, the focused one shows the accent ring, and Enter presses it.
class Tabs : public ::testing::Test {
 protected:
  QQuickItem* ring() const { return screen.named("focusRing"); }
  QString nameOf(QQuickItem* item) const {
    if (!item) return "none";
    QString name = item->property("text").toString();
    for (QObject* c : item->children())
      if (qstrcmp(c->metaObject()->className(), "QQuickAccessibleAttached") == 0 && !c->property("name").toString().isEmpty())
        name = c->property("name").toString();
    return QString("%1 \"%2\"").arg(item->metaObject()->className(), name);
  }
  static QRectF box(const QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); }
  // The nearest item around c that takes the focus from Tab, or null.
  static QQuickItem* controlAround(QQuickItem* c) {
    for (QQuickItem* p = c->parentItem(); p; p = p->parentItem())
      if (p->activeFocusOnTab()) return p;
    return nullptr;
  }
  // Tab until the item has the focus; false when a whole round missed it.
  bool tabTo(const std::function<bool(QQuickItem*)>& is) {
    screen.activate();
    for (int n = 0; n < 120; ++n) {
      QTest::keyClick(&screen.window(), Qt::Key_Tab);
      QQuickItem* now = screen.window().activeFocusItem();
      if (now && is(now)) return true;
    }
    return false;
  }
  // The ring on the focused control as drawn, read across its left edge at
  // half its height: the line stands 3:1 from the page beside it and its
  // innermost pixel 3:1 from the control's fill, in both schemes.
  void ringStandsOut(const QString& what) {
    SCOPED_TRACE(what.toStdString());
    QQuickItem* target = screen.window().activeFocusItem();
    ASSERT_TRUE(target && ring() && ring()->isVisible() && ring()->parentItem() == target);
    for (const bool dark : {false, true}) {
      screen.setDark(dark);
      ASSERT_TRUE(screen.shot(QString("ring-%1-%2").arg(what, dark ? "dark" : "light")));
      const QImage shot = screen.window().grabWindow();
      const qreal dpr = shot.devicePixelRatio();
      const QRectF r = box(ring()), t = box(target);
      const int y = int((r.center().y()) * dpr);
      const auto at = [&](qreal x) { return shot.pixelColor(int(x * dpr), y); };
      const bool inner = ring()->childItems().value(0) && ring()->childItems().value(0)->isVisible();
      const QColor page = at(r.left() - 3), line = at(r.left() + 1), innermost = at(r.left() + (inner ? 2.5 : 1));
      const QColor fill = at(std::max(t.left(), r.left()) + 8);
      EXPECT_GE(ui::contrast(line, page), 3.0) << (dark ? "dark: " : "light: ") << line.name().toStdString()
                                               << " on the page's " << page.name().toStdString();
      EXPECT_GE(ui::contrast(innermost, fill), 3.0) << (dark ? "dark: " : "light: ") << innermost.name().toStdString()
                                                    << " on the control's " << fill.name().toStdString();
    }
    screen.setDark(false);
  }

  // The invitations page with one gift code, «GIFT-KEYS1 · 1 месяц», shown
  // and settled.
  void giftPage() {
    signedInWithARenewal(QJsonArray{testing::location("🇩🇪 Германия", 1)});
    AppWorld::service().control(
        "POST", "/invite/set",
        {{"email", kEmail},
         {"ref", QJsonObject{{"invitee_days", 1}, {"site", "https://kolv.example/r/olga"}}},
         {"gift_options", QJsonArray{QJsonArray{1, 300}}},
         {"gifts", QJsonArray{QJsonObject{{"code", "GIFT-KEYS1"}, {"months", 1}, {"expires", 4102444800.0}}}}});
    ASSERT_TRUE(screen.openSection("Аккаунт"));
    ASSERT_TRUE(screen.tap("Пригласить и подарить", 30s));
    ASSERT_TRUE(waitUntil([&] { return screen.anywhere("GIFT-KEYS1 · 1 месяц") != nullptr; }, 30s))
        << screen.dump().toStdString();
    ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  }

  // Signed in to one subscription with two days left and a renewal on offer.
  void signedInWithARenewal(const QJsonArray& locations) {
    const QString link = AppWorld::service().address(0) + "/sub/k1";
    signIn(world,
           {{"account", QJsonObject{{"name", "Ольга"}, {"email", kEmail}}},
            {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"status_text", "Активна"},
                                            {"url", link}, {"ok", true}, {"days", 2}}}}},
           locations);
    world.storeText("consent", "2");
    testing::ShopDouble shop(AppWorld::service());
    shop.reset();
    shop.offer("u1", QJsonObject{{"target", QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"days", 2}}},
                                 {"months", QJsonArray{1, 3}},
                                 {"prices", QJsonObject{{"1", QJsonObject{{"1", 200}}}, {"3", QJsonObject{{"1", 540}}}}},
                                 {"devices", QJsonObject{{"base", 1}, {"now", 1}, {"max", 3}}},
                                 {"balance", 0},
                                 {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}}}}});
  }

  // Tab visits every control that shows, each with the ring on it; with
  // inOrder, in reading order, once round.
  void everyControlInTurn(const char* page, bool inOrder) {
    SCOPED_TRACE(page);
    const QList<QQuickItem*> cycle = screen.tabCycle();
    ASSERT_FALSE(cycle.isEmpty());
    QStringList visited;
    for (QQuickItem* i : cycle) visited << nameOf(i);
    SCOPED_TRACE(("Tab visits: " + visited.join(", ")).toStdString());
    // The caption buttons are the window's frame: as in a native one, Tab
    // passes them by.
    for (QQuickItem* c : screen.controls()) {
      if (QString(c->metaObject()->className()).startsWith("CaptionButton")) continue;
      // A switch in a row that toggles it is reached with the row.
      if (!c->activeFocusOnTab() && cycle.contains(controlAround(c))) continue;
      EXPECT_TRUE(cycle.contains(c)) << "Tab never reaches " << nameOf(c).toStdString();
    }
    for (int n = 0; n < cycle.size(); ++n) {
      QTest::keyClick(&screen.window(), Qt::Key_Tab);
      QQuickItem* now = screen.window().activeFocusItem();
      if (!now || now->inherits("QQuickTextInput") || now->inherits("QQuickTextEdit")) continue;
      EXPECT_TRUE(ring() && ring()->isVisible() && ring()->parentItem() == now)
          << "no focus ring on " << nameOf(now).toStdString();
    }
    // The ring as it looks, on the control the cycle ended on.
    const QString shot = QString("keys-%1").arg(QString(page).replace(' ', '-'));
    EXPECT_TRUE(screen.shot(shot + "-light"));
    screen.setDark(true);
    EXPECT_TRUE(screen.shot(shot + "-dark"));
    screen.setDark(false);
    if (!inOrder) return;
    // Once round from the first a reader meets (the top left): along a line
    // to the right, down a column, or on to the next column on the right.
    const auto first = std::min_element(cycle.begin(), cycle.end(), [](QQuickItem* a, QQuickItem* b) {
      return box(a).left() + box(a).top() < box(b).left() + box(b).top();
    });
    QList<QQuickItem*> round(first, cycle.end());
    round.append(QList<QQuickItem*>(cycle.begin(), first));
    for (int k = 1; k < round.size(); ++k) {
      const QRectF a = box(round[k - 1]), b = box(round[k]);
      const bool sameLine = b.top() < a.bottom() && a.top() < b.bottom();
      const bool onward = sameLine ? b.left() >= a.left() : b.top() >= a.top() - 1 || b.left() >= a.right() - 1;
      EXPECT_TRUE(onward) << nameOf(round[k]).toStdString() << " comes after " << nameOf(round[k - 1]).toStdString();
    }
  }
  // Whether the panel that holds item has ended its opening.
  static bool panelOpened(QQuickItem* item) {
    for (QQuickItem* p = item; p; p = p->parentItem())
      if (p->inherits("QQuickPopupItem")) return p->parent() && p->parent()->property("opened").toBool();
    return false;
  }
  // Tab until the control that says text has the focus, then Enter.
  bool enterOn(const QString& text) {
    screen.activate();
    for (int n = 0; n < 120; ++n) {
      QTest::keyClick(&screen.window(), Qt::Key_Tab);
      QQuickItem* now = screen.window().activeFocusItem();
      if (now && (now->property("text").toString() == text || nameOf(now).endsWith("\"" + text + "\""))) {
        QTest::keyClick(&screen.window(), Qt::Key_Return);
        return true;
      }
    }
    return false;
  }

  AppWorld world;
  Screen screen{world};
};

TEST_F(Tabs, TheConsentAndTheSignInByKeys) {
  AccountDouble(AppWorld::service()).clear();
  world.start();
  ASSERT_TRUE(screen.waitFor("Согласен, дальше"));
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  everyControlInTurn("consent", true);
  ASSERT_TRUE(enterOn("Согласен, дальше"));
  ASSERT_TRUE(screen.waitFor("Принимаю"));
  everyControlInTurn("consent data", true);
  // «Назад» by keys: the focus goes back to what opened the step, not to
  // «Закрыть приложение», which now stands where «Назад» stood.
  ASSERT_TRUE(enterOn("Назад"));
  ASSERT_TRUE(screen.waitFor("Согласен, дальше"));
  ASSERT_TRUE(screen.window().activeFocusItem());
  EXPECT_EQ(screen.window().activeFocusItem()->property("text").toString(), "Согласен, дальше");
  QTest::keyClick(&screen.window(), Qt::Key_Return);
  ASSERT_TRUE(screen.waitFor("Принимаю"));
  ASSERT_TRUE(enterOn("Принимаю"));
  ASSERT_TRUE(screen.waitFor("Продолжить с почтой"));
  everyControlInTurn("sign-in ways", true);
  ASSERT_TRUE(enterOn("Продолжить с почтой"));
  ASSERT_TRUE(screen.waitFor("Вход по почте"));
  everyControlInTurn("sign-in by mail", true);
}

TEST_F(Tabs, TheHomeAndTheShopByKeys) {
  signedInWithARenewal(QJsonArray{testing::location("🇩🇪 Германия", 1), testing::location("🇫🇮 Финляндия", 1)});
  world.start();
  ASSERT_TRUE(screen.waitFor("Германия"));
  // The latency button takes no focus while the latencies are measured.
  ASSERT_TRUE(waitUntil([&] { return !world.model().pinging && world.model().pingAt.has_value(); }, 60s));
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  everyControlInTurn("home", true);
  ASSERT_TRUE(screen.waitFor("Продлить"));
  ASSERT_TRUE(enterOn("Продлить"));
  ASSERT_TRUE(screen.waitFor("3 месяца")) << screen.dump().toStdString();
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  everyControlInTurn("shop", true);
  // Enter chooses a plan as a click does.
  ASSERT_TRUE(enterOn("3 месяца"));
  EXPECT_TRUE(screen.waitFor("Перейти к оплате · " + shop_data::rub(540))) << screen.dump().toStdString();
}

// A page closed by Escape or by its back arrow gives the focus back to the
// control that opened it; the ring shows only while the keys are used, never
// after a click.
TEST_F(Tabs, TheFocusComesBackToWhatOpenedAPageAndAClickShowsNoRing) {
  signedInWithARenewal(QJsonArray{testing::location("🇩🇪 Германия", 1)});
  world.start();
  ASSERT_TRUE(screen.waitFor("Германия"));
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  QQuickItem* stack = screen.named("vpnStack");
  ASSERT_NE(stack, nullptr);
  const auto depth = [&] { return stack->property("depth").toInt(); };
  const auto ringOn = [&](QQuickItem* item) { return ring() && ring()->isVisible() && ring()->parentItem() == item; };
  const auto opened = [&] { return depth() == 2 && screen.settled() && screen.shows("3 месяца"); };
  const auto closed = [&] { return depth() == 1 && screen.settled(); };

  QQuickItem* renew = screen.findAs("Продлить", "KitButton");
  ASSERT_NE(renew, nullptr);
  ASSERT_TRUE(enterOn("Продлить"));
  ASSERT_TRUE(waitUntil(opened)) << screen.dump().toStdString();
  // Escape: back on «Продлить», ringed (the keys were used).
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil(closed));
  EXPECT_TRUE(waitUntil([&] { return screen.window().activeFocusItem() == renew; }))
      << nameOf(screen.window().activeFocusItem()).toStdString();
  EXPECT_TRUE(ringOn(renew));

  // Opened by Enter, closed with a click on the back arrow: the focus comes
  // back, the ring does not (the pointer was used).
  QTest::keyClick(&screen.window(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil(opened));
  ASSERT_TRUE(screen.tap("Назад"));
  ASSERT_TRUE(waitUntil(closed));
  EXPECT_TRUE(waitUntil([&] { return screen.window().activeFocusItem() == renew; }))
      << nameOf(screen.window().activeFocusItem()).toStdString();
  EXPECT_FALSE(ring() && ring()->isVisible());

  // A panel opened by Enter and closed by Escape gives the focus back too.
  QQuickItem* chip = screen.findAs("Подписки", "AccountChip");
  ASSERT_NE(chip, nullptr);
  ASSERT_TRUE(enterOn("Подписки"));
  ASSERT_TRUE(screen.waitFor("Подписка"));
  ASSERT_TRUE(waitUntil([&] { return screen.findAs("Дом", "RowItem") != nullptr; }));
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return screen.findAs("Дом", "RowItem") == nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return screen.window().activeFocusItem() == chip; }))
      << nameOf(screen.window().activeFocusItem()).toStdString();
  EXPECT_TRUE(ringOn(chip));
  // A page opened from the panel gives the focus back to what opened the
  // panel, the panel being gone.
  ASSERT_TRUE(enterOn("Подписки"));
  ASSERT_TRUE(waitUntil([&] { return screen.findAs("Дом", "RowItem") != nullptr; }));
  ASSERT_TRUE(enterOn("Продлить"));
  ASSERT_TRUE(waitUntil(opened)) << screen.dump().toStdString();
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil(closed));
  EXPECT_TRUE(waitUntil([&] { return screen.window().activeFocusItem() == chip; }))
      << nameOf(screen.window().activeFocusItem()).toStdString();
  // Escape at once, the opened panel still fading out: the page in front
  // closes.
  ASSERT_TRUE(enterOn("Подписки"));
  ASSERT_TRUE(waitUntil([&] { return panelOpened(screen.findAs("Дом", "RowItem")); }));
  ASSERT_TRUE(enterOn("Продлить"));
  ASSERT_EQ(depth(), 2);
  ASSERT_NE(screen.findAs("Дом", "RowItem"), nullptr);
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil(closed));
  ASSERT_TRUE(waitUntil([&] { return screen.findAs("Дом", "RowItem") == nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return screen.window().activeFocusItem() == chip; }))
      << nameOf(screen.window().activeFocusItem()).toStdString();

  // Opened by a click: no ring while it opens, nor once Escape closed it.
  ASSERT_TRUE(screen.tap("Продлить"));
  ASSERT_TRUE(waitUntil(opened));
  EXPECT_FALSE(ring() && ring()->isVisible());
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil(closed));
  EXPECT_TRUE(waitUntil([&] { return screen.window().activeFocusItem() == renew; }));
  EXPECT_FALSE(ring() && ring()->isVisible());
}

// The consent's first step takes Enter before any Tab; the ring on its
// yellow button and on the side bar's chosen item stands out in both schemes.
TEST_F(Tabs, TheConsentTakesEnterAtOnceAndTheRingStandsOutOnTheAccent) {
  AccountDouble(AppWorld::service()).clear();
  world.start();
  ASSERT_TRUE(screen.waitFor("Согласен, дальше"));
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  ASSERT_TRUE(screen.activate());
  ASSERT_TRUE(screen.window().activeFocusItem());
  EXPECT_EQ(screen.window().activeFocusItem()->property("text").toString(), "Согласен, дальше");
  QTest::keyClick(&screen.window(), Qt::Key_Return);
  ASSERT_TRUE(screen.waitFor("Принимаю"));
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitFor("Согласен, дальше"));
  ASSERT_TRUE(tabTo([](QQuickItem* i) { return i->property("text").toString() == "Согласен, дальше"; }));
  ringStandsOut("consent");
}

TEST_F(Tabs, TheRingStandsOutOnTheChosenSideBarItem) {
  signedInWithARenewal(QJsonArray{testing::location("🇩🇪 Германия", 1)});
  world.start();
  ASSERT_TRUE(screen.waitFor("Германия"));
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  ASSERT_TRUE(tabTo([&](QQuickItem* i) { return nameOf(i).endsWith("\"VPN\"") && i->property("selected").toBool(); }));
  ringStandsOut("side-bar");
}

// A gift's dialog opened by Enter and closed by Escape: the focus is back on
// its row, ringed, and the next Tab goes on from there.
TEST_F(Tabs, TheFocusComesBackToTheGiftRowAfterItsDialog) {
  ASSERT_NO_FATAL_FAILURE(giftPage());
  const auto isGift = [&](QQuickItem* i) { return nameOf(i).endsWith("\"GIFT-KEYS1 · 1 месяц\""); };
  ASSERT_TRUE(tabTo(isGift));
  QQuickItem* row = screen.window().activeFocusItem();
  QTest::keyClick(&screen.window(), Qt::Key_Return);
  ASSERT_TRUE(screen.waitFor("Подарочный код"));
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitGone("Подарочный код"));
  EXPECT_TRUE(waitUntil([&] { return screen.window().activeFocusItem() == row; }))
      << nameOf(screen.window().activeFocusItem()).toStdString();
  EXPECT_TRUE(ring() && ring()->isVisible() && ring()->parentItem() == row);
  // Shift+Tab and Tab come back to it: the focus went on from the row.
  QTest::keyClick(&screen.window(), Qt::Key_Backtab);
  QTest::keyClick(&screen.window(), Qt::Key_Tab);
  EXPECT_EQ(screen.window().activeFocusItem(), row) << nameOf(screen.window().activeFocusItem()).toStdString();
}

// A row with a switch is one Tab stop, the row's; Enter and Space on it
// toggle the switch.
TEST_F(Tabs, ASwitchRowIsOneTabStop) {
  signedInWithARenewal(QJsonArray{testing::location("🇩🇪 Германия", 1)});
  ASSERT_TRUE(screen.openSection("Настройки"));
  ASSERT_TRUE(screen.waitFor("Новости"));
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  QQuickItem* row = screen.findAs("Новости", "NewsRow");
  QQuickItem* toggle = screen.findAs("Новости", "KitSwitch");
  ASSERT_TRUE(row && toggle);
  const QList<QQuickItem*> cycle = screen.tabCycle();
  EXPECT_TRUE(cycle.contains(row));
  EXPECT_FALSE(cycle.contains(toggle));
  for (QQuickItem* i : cycle) EXPECT_FALSE(i->inherits("QQuickSwitch")) << nameOf(i).toStdString();
  ASSERT_TRUE(tabTo([&](QQuickItem* i) { return i == row; }));
  const bool was = world.model().newsOn();
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    const bool before = world.model().newsOn();
    QTest::keyClick(&screen.window(), key);
    EXPECT_TRUE(waitUntil([&] { return world.model().newsOn() != before; })) << key;
    EXPECT_TRUE(waitUntil([&] { return toggle->property("checked").toBool() == world.model().newsOn(); })) << key;
  }
  EXPECT_EQ(world.model().newsOn(), was);
}

// A tooltip shown before the window goes (the program's end) goes with its
// control: nothing logs a QML error on the way out.
QStringList* g_said = nullptr;
void keepSaid(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (g_said) g_said->append(text);
}

TEST(Tips, ATooltipShownBeforeTheWindowGoesLeavesNoError) {
  AppWorld world;
  signIn(world, QJsonObject{{"account", QJsonObject{{"email", kEmail}}}, {"subs", QJsonArray{}}},
         QJsonArray{testing::location("🇩🇪 Германия", 1)});
  world.storeText("consent", "2");
  auto screen = std::make_unique<Screen>(world);
  world.start();
  ASSERT_TRUE(screen->waitFor("Системный прокси"));
  ASSERT_TRUE(waitUntil([&] { return screen->settled(); }));
  QQuickItem* segment = screen->find("Системный прокси");
  const QString tip = "Через VPN идут браузеры и программы, которые берут прокси из настроек системы";
  ASSERT_TRUE(screen->activate());
  const QPoint middle = segment->mapToScene(QPointF(segment->width() / 2, segment->height() / 2)).toPoint();
  QTest::mouseMove(&screen->window(), middle - QPoint(0, 40));
  QTest::mouseMove(&screen->window(), middle);
  ASSERT_TRUE(waitUntil([&] {
    for (QQuickItem* i : screen->collect(tip))
      if (i->inherits("QQuickText")) return true;
    return false;
  }));
  QStringList said;
  g_said = &said;
  qInstallMessageHandler(keepSaid);
  screen.reset();
  qInstallMessageHandler(nullptr);
  g_said = nullptr;
  said = said.filter(".qml:");
  EXPECT_TRUE(said.isEmpty()) << said.join("\n").toStdString();
}

// An opener that went away or was turned off while its dialog was open does
// not get the focus back: it would hold the focus where no key reaches.
TEST_F(Tabs, TheFocusDoesNotGoBackToAnOpenerGoneWhileItsDialogWasOpen) {
  ASSERT_NO_FATAL_FAILURE(giftPage());
  const auto isGift = [&](QQuickItem* i) { return nameOf(i).endsWith("\"GIFT-KEYS1 · 1 месяц\""); };
  for (const char* off : {"visible", "enabled", "activeFocusOnTab"}) {
    SCOPED_TRACE(off);
    ASSERT_TRUE(tabTo(isGift));
    QQuickItem* row = screen.window().activeFocusItem();
    QTest::keyClick(&screen.window(), Qt::Key_Return);
    ASSERT_TRUE(screen.waitFor("Подарочный код"));
    row->setProperty(off, false);
    screen.key(Qt::Key_Escape);
    ASSERT_TRUE(screen.waitGone("Подарочный код"));
    screen.frame();
    EXPECT_NE(screen.window().activeFocusItem(), row);
    EXPECT_FALSE(row->hasActiveFocus());
    row->setProperty(off, true);
  }
}

}  // namespace
}  // namespace kolv::test
