// The root screen as a person meets it: the real model on the real store, the
// real kolvd and the service double; clicks and keys on the real items.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <atomic>

#include "app/model/model.h"
#include "app/entry/root.h"
#include "harness.h"
#include "screen.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

const QString kStep1 = "KOLV использует VPN-подключение";
const QString kStep2 = "Какие данные передаёт приложение";

QRectF sceneRect(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// Whether Qt Quick Controls (or their Material style) are in the process.
bool controlsLoaded() {
  QFile maps("/proc/self/maps");
  if (!maps.open(QIODevice::ReadOnly)) return true;
  const QByteArray all = maps.readAll();
  return all.contains("libqtquickcontrols2plugin") || all.contains("libqtquicktemplates2plugin") ||
         all.contains("libqtquickcontrols2materialstyleplugin");
}

// A visible item under from whose text is text, or nullptr.
QQuickItem* shownText(QQuickItem* from, const QString& text) {
  if (!from->isVisible()) return nullptr;
  if (from->property("text").toString() == text) return from;
  for (QQuickItem* child : from->childItems())
    if (QQuickItem* found = shownText(child, text)) return found;
  return nullptr;
}

// The colour the display shows at p of the window.
QColor shownAt(QQuickWindow& window, QPointF p) {
  const QImage image = window.screen()->grabWindow(window.winId()).toImage();
  const qreal ratio = image.devicePixelRatio();
  return image.pixelColor((p * ratio).toPoint());
}

TEST(RootScreen, SplashFillsTheWindowThenConsentIsACard) {
  AppWorld world;
  Screen screen(world);
  // Before the model starts: the logo line, full window, no card.
  ASSERT_TRUE(screen.waitFor("KOLV"));
  EXPECT_FALSE(screen.shows(kStep1));
  const QQuickItem* frame = screen.named("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ(sceneRect(frame), QRectF(0, 0, 960, 720));
  EXPECT_TRUE(screen.shot("splash-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("splash-dark"));
  screen.setDark(false);

  world.start();
  // Consent is read before the rest of the start: the card is up at once,
  // its surround in the third tone without a fade from the splash's page.
  EXPECT_FALSE(world.model().ready);
  EXPECT_EQ(screen.root()->property("screen").toString(), "consent");
  const QQuickItem* background = screen.named("background");
  ASSERT_TRUE(background);
  EXPECT_EQ(background->property("color").value<QColor>(), QColor(0xE9, 0xE9, 0xED));
  ASSERT_TRUE(screen.waitFor(kStep1)) << "ready " << world.model().ready << " consent " << world.model().consent << " error " << world.model().startError.value_or("-").toStdString() << " qml screen " << screen.root()->property("screen").toString().toStdString() << " qml ready " << QQmlExpression(qmlContext(screen.root()), screen.root(), "AppModel.ready + ' ' + (AppModel === null)").evaluate().toString().toStdString() << "\n" << screen.dump().toStdString();
  // A card of at most 520 x 780, 44 below the top edge, centred.
  ASSERT_TRUE(waitUntil([&] { return frame->width() == 520; }));
  const QRectF card = sceneRect(frame);
  EXPECT_EQ(card.left(), (960 - 520) / 2);
  EXPECT_EQ(card.top(), 44);
  EXPECT_EQ(card.height(), 720 - 44 - 28);
  // The caption strip lies over the top edge, full width.
  const QQuickItem* bar = screen.named("windowBar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(sceneRect(bar), QRectF(0, 0, 960, 32));
  EXPECT_TRUE(screen.shows("Свернуть"));
  EXPECT_TRUE(screen.shows("Согласен, дальше"));
  EXPECT_TRUE(screen.shows("Закрыть приложение"));
}

TEST(RootScreen, AModelStartedBeforeTheRootMakesTheCardItsFirstScreen) {
  AppWorld world;
  // As the program starts: the model first, the root made after it.
  world.start();
  Screen screen(world);
  // The card is made at once, without a splash before it, and its surround
  // is in the third tone from the first frame.
  EXPECT_EQ(screen.root()->property("screen").toString(), "consent");
  EXPECT_TRUE(screen.named("consentScreen"));
  const QQuickItem* background = screen.named("background");
  ASSERT_TRUE(background);
  EXPECT_EQ(background->property("color").value<QColor>(), QColor(0xE9, 0xE9, 0xED));
  ASSERT_TRUE(screen.waitFor(kStep1));
  // Once it is up, the card's later changes fade.
  EXPECT_TRUE(waitUntil([&] { return screen.root()->property("faded").toBool(); }));
}

// The first frame needs none of Qt Quick Controls: the consent card is made
// and drawn before they load, and the screens built on them load after it
// and draw as before.
TEST(RootScreen, TheFirstFrameComesBeforeTheControlsLoad) {
  AppWorld world;
  world.start();
  QQmlEngine engine;
  QQuickWindow window;
  window.resize(960, 720);
  QQuickItem* root = putRoot(engine, window, world.model());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->property("screen").toString(), "consent");
  EXPECT_TRUE(shownText(root, kStep1));
  EXPECT_FALSE(controlsLoaded());
  // 1: the first frame came without them; 2: with them.
  std::atomic<int> first{0};
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window, [&] { first = controlsLoaded() ? 2 : 1; },
      Qt::ConnectionType(Qt::DirectConnection | Qt::SingleShotConnection));
  window.show();
  ASSERT_TRUE(waitUntil([&] { return first != 0; }));
  EXPECT_EQ(first, 1);
  // After it, the rest of the screens come, and with them the controls.
  ASSERT_TRUE(waitUntil([&] { return root->property("navigator").value<QObject*>() != nullptr; }));
  EXPECT_TRUE(controlsLoaded());
  EXPECT_TRUE(shownText(root, kStep1));
  // Consent given, the sign-in screen is drawn with them.
  QMetaObject::invokeMethod(&world.model(), "acceptConsent");
  ASSERT_TRUE(waitUntil([&] { return shownText(root, "Продолжить с почтой") != nullptr; }));
  EXPECT_FALSE(shownText(root, kStep1));
  const QQuickItem* button = shownText(root, "Продолжить с почтой");
  EXPECT_GT(button->width(), 0);
  window.hide();
  delete root;
}

// "Принимаю" while the consent cannot be stored (the key file's temporary
// name is a folder): the card stays on step 2 and says so; the same press
// once the disk takes it goes on to the sign-in screen.
TEST(RootScreen, AConsentThatIsNotStoredIsSaidAndCanBeGivenAgain) {
  AppWorld world;
  Screen screen(world);
  world.start();
  ASSERT_TRUE(screen.waitFor(kStep1));
  const QString blocker = world.storeDir() + "/prefs.json.tmp";
  ASSERT_TRUE(QDir().mkpath(blocker));
  ASSERT_TRUE(screen.tap("Согласен, дальше"));
  ASSERT_TRUE(screen.waitFor(kStep2));
  ASSERT_TRUE(screen.tap("Принимаю"));
  const QString said = "Не удалось сохранить согласие. Попробуйте ещё раз.";
  ASSERT_TRUE(screen.waitFor(said));
  EXPECT_TRUE(screen.shows(kStep2));
  for (const bool dark : {false, true}) {
    for (const double scale : {1.0, 1.5}) {
      screen.resize({896, 620});
      screen.setTextScale(scale);
      screen.setDark(dark);
      ASSERT_TRUE(screen.shot(QString("consent-not-stored-%1-%2").arg(dark ? "dark" : "light").arg(scale)));
      EXPECT_TRUE(screen.faults().isEmpty()) << screen.faults().join("\n").toStdString();
      EXPECT_TRUE(screen.shows(said));
    }
  }
  ASSERT_TRUE(QDir(blocker).removeRecursively());
  ASSERT_TRUE(screen.tap("Принимаю"));
  ASSERT_TRUE(screen.waitFor("Продолжить с почтой"));
  EXPECT_FALSE(screen.shows(said));
  EXPECT_EQ(world.storedText("consent"), "2");
}

// The card as a person sees it at each size and text scale, in both
// schemes: its corners rounded over the third tone, its texts whole.
TEST(RootScreen, TheConsentCardIsDrawnWholeAtEverySizeAndScale) {
  AppWorld world;
  Screen screen(world);
  world.start();
  ASSERT_TRUE(screen.waitFor(kStep1));
  struct Look {
    QSize size;
    double scale;
    const char* name;
  };
  for (const Look look : {Look{{960, 720}, 1.0, "960"}, Look{{896, 620}, 1.0, "896"},
                          Look{{896, 620}, 1.5, "896-scale-1.5"}}) {
    for (const bool dark : {false, true}) {
      SCOPED_TRACE(std::string(look.name) + (dark ? " dark" : " light"));
      screen.resize(look.size);
      screen.setTextScale(look.scale);
      screen.setDark(dark);
      ASSERT_TRUE(screen.shot(QString("first-consent-%1-%2").arg(look.name, dark ? "dark" : "light")));
      EXPECT_TRUE(screen.faults().isEmpty()) << screen.faults().join("\n").toStdString();
      for (const QString& text : {kStep1, QString("Зачем приложению VPN-служба"), QString("Согласен, дальше"),
                                 QString("Закрыть приложение")})
        EXPECT_TRUE(screen.anywhere(text)) << text.toStdString();
      const QRectF card = sceneRect(screen.named("frame"));
      const QColor surround = screen.named("background")->property("color").value<QColor>();
      const QColor page = screen.named("consentScreen")->property("color").value<QColor>();
      ASSERT_NE(surround, page);
      // Two pixels in from each corner lies outside the 24-pixel rounding;
      // twelve in, inside it.
      const QPointF corners[] = {card.topLeft(), card.topRight() - QPointF(1, 0),
                                 card.bottomLeft() - QPointF(0, 1), card.bottomRight() - QPointF(1, 1)};
      for (const QPointF c : corners) {
        const QPointF in(c.x() < card.center().x() ? 1 : -1, c.y() < card.center().y() ? 1 : -1);
        EXPECT_EQ(shownAt(screen.window(), c + 2 * in), surround) << c.x() << "," << c.y();
        EXPECT_EQ(shownAt(screen.window(), c + 12 * in), page) << c.x() << "," << c.y();
      }
    }
  }
  // The second step, scrolled to its end by the bar.
  ASSERT_TRUE(screen.click("Согласен, дальше"));
  ASSERT_TRUE(screen.waitFor("Принимаю"));
  EXPECT_TRUE(screen.shot("first-consent-2-896-scale-1.5-dark"));
  EXPECT_TRUE(screen.faults().isEmpty()) << screen.faults().join("\n").toStdString();
  ASSERT_TRUE(screen.reveal("Обращения в поддержку"));
  EXPECT_TRUE(screen.shot("first-consent-2-end-896-scale-1.5-dark"));
}

// The splash, the window's first screen while the model starts, at each
// size and text scale in both schemes.
TEST(RootScreen, TheSplashIsDrawnWholeAtEverySizeAndScale) {
  AppWorld world;
  Screen screen(world);
  ASSERT_TRUE(screen.waitFor("KOLV"));
  for (const QSize size : {QSize(960, 720), QSize(896, 620)}) {
    for (const double scale : {1.0, 1.5}) {
      for (const bool dark : {false, true}) {
        screen.resize(size);
        screen.setTextScale(scale);
        screen.setDark(dark);
        const QString name = QString("first-splash-%1-%2-%3").arg(size.width()).arg(scale).arg(dark ? "dark" : "light");
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(screen.shot(name));
        EXPECT_TRUE(screen.faults().isEmpty()) << screen.faults().join("\n").toStdString();
        const QQuickItem* mark = screen.find("KOLV");
        ASSERT_TRUE(mark);
        EXPECT_NEAR(sceneRect(mark).center().x(), size.width() / 2.0, 1);
        EXPECT_NEAR(sceneRect(mark).center().y(), size.height() / 2.0, 1);
      }
    }
  }
}

// Where the card's text is longer than the card, the bar beside it scrolls
// it as the controls' one did: a press on the track brings the thumb under
// the pointer, a drag moves it, and the wheel over the bar scrolls too.
TEST(RootScreen, TheConsentScrollBarDragsAndTheWheelOverItScrolls) {
  AppWorld world;
  Screen screen(world, QSize(896, 620));
  screen.setTextScale(1.5);
  world.start();
  ASSERT_TRUE(screen.waitFor(kStep1));
  QQuickItem* scroll = screen.named("consentScroll");
  QQuickItem* bar = screen.find("Прокрутка");
  ASSERT_TRUE(scroll && bar);
  const auto contentY = [&] { return scroll->property("contentY").toReal(); };
  const qreal end = scroll->property("contentHeight").toReal() - scroll->height();
  ASSERT_GT(end, 100);
  const QRectF box = sceneRect(bar);
  // 13 wide over the flickable's right edge, its whole height.
  EXPECT_EQ(box.width(), 13);
  EXPECT_EQ(box.right(), sceneRect(scroll).right());
  EXPECT_EQ(box.height(), scroll->height());
  // The thumb: 7 wide, 3 from the side, 4 from the top, as long as the
  // part of the content that shows.
  QQuickItem* thumb = nullptr;
  for (QQuickItem* c : bar->childItems())
    if (c->width() == 7) thumb = c;
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->x(), 3);
  EXPECT_EQ(thumb->y(), 4);
  EXPECT_NEAR(thumb->height(), (bar->height() - 8) * scroll->height() / (end + scroll->height()), 0.5);

  const QPoint foot = (box.center() + QPointF(0, box.height() / 2 - 6)).toPoint();
  QTest::mousePress(&screen.window(), Qt::LeftButton, Qt::NoModifier, foot);
  EXPECT_TRUE(waitUntil([&] { return contentY() > end - 10; })) << contentY() << " of " << end;
  QTest::mouseMove(&screen.window(), foot - QPoint(0, int(box.height() / 2)));
  EXPECT_TRUE(waitUntil([&] { return contentY() > 0 && contentY() < end; })) << contentY();
  QTest::mouseRelease(&screen.window(), Qt::LeftButton, Qt::NoModifier, foot - QPoint(0, int(box.height() / 2)));
  const qreal dragged = contentY();

  const QPointF over = box.center();
  QWheelEvent wheel(over, screen.window().mapToGlobal(over), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&screen.window(), &wheel);
  EXPECT_TRUE(waitUntil([&] { return contentY() > dragged; })) << contentY();
}

TEST(RootScreen, TallWindowKeepsTheCardAt780) {
  AppWorld world;
  Screen screen(world, QSize(1200, 1000));
  world.start();
  ASSERT_TRUE(screen.waitFor(kStep1));
  const QQuickItem* frame = screen.named("frame");
  ASSERT_TRUE(waitUntil([&] { return frame->width() == 520; }));
  const QRectF card = sceneRect(frame);
  EXPECT_EQ(card.height(), 780);
  EXPECT_EQ(card.top(), 44 + (1000 - 72 - 780) / 2);
}

TEST(RootScreen, ConsentStepsForwardBackAndAccept) {
  AppWorld world;
  Screen screen(world);
  world.start();
  ASSERT_TRUE(screen.waitFor(kStep1));
  for (const QString fact : {"Зачем приложению VPN-служба", "Что происходит с трафиком",
                             "Когда VPN работает"})
    EXPECT_TRUE(screen.shows(fact)) << fact.toStdString();
  EXPECT_TRUE(screen.shot("consent-1-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("consent-1-dark"));

  ASSERT_TRUE(screen.click("Согласен, дальше"));
  ASSERT_TRUE(screen.waitFor(kStep2));
  EXPECT_FALSE(screen.shows(kStep1));
  EXPECT_TRUE(screen.shows("Данные устройства"));
  EXPECT_TRUE(screen.shot("consent-2-dark"));
  screen.setDark(false);
  EXPECT_TRUE(screen.shot("consent-2-light"));

  // "Назад" and a back request both show step 1.
  ASSERT_TRUE(screen.click("Назад"));
  ASSERT_TRUE(screen.waitFor(kStep1));
  ASSERT_TRUE(screen.click("Согласен, дальше"));
  ASSERT_TRUE(screen.waitFor(kStep2));
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitFor(kStep1));
  // On step 1 a back request is left alone.
  screen.key(Qt::Key_Escape);
  EXPECT_TRUE(screen.shows(kStep1));
  EXPECT_FALSE(world.model().consent);

  ASSERT_TRUE(screen.click("Согласен, дальше"));
  ASSERT_TRUE(screen.waitFor("Принимаю"));
  ASSERT_TRUE(screen.click("Принимаю"));
  ASSERT_TRUE(screen.waitGone(kStep2));
  EXPECT_TRUE(world.model().consent);
  EXPECT_EQ(world.storedText("consent"), "2");
  // No session: the sign-in screen's place, full window under the strip.
  const QQuickItem* frame = screen.named("frame");
  ASSERT_TRUE(waitUntil([&] { return frame->width() == 960; }));
  EXPECT_TRUE(screen.shows("Свернуть"));
}

TEST(RootScreen, CloseApplicationQuitsThroughTheHostAndStoresNothing) {
  AppWorld world;
  Screen screen(world);
  world.start();
  ASSERT_TRUE(screen.waitFor("Закрыть приложение"));
  ASSERT_TRUE(screen.click("Закрыть приложение"));
  ASSERT_TRUE(waitUntil([&] { return screen.host.calls.contains("quit"); }));
  EXPECT_FALSE(world.model().consent);
  EXPECT_FALSE(world.storedText("consent"));
}

TEST(RootScreen, FailedStartShowsWhyAndTriesAgain) {
  AppWorld world(AppWorld::Options{.daemon = false});
  QDir(world.storeDir()).mkpath("prefs.json");
  Screen screen(world);
  world.start();
  ASSERT_TRUE(screen.waitFor("Повторить"));
  EXPECT_TRUE(screen.shows(*world.model().startError));
  QDir(world.storeDir() + "/prefs.json").removeRecursively();
  ASSERT_TRUE(screen.click("Повторить"));
  ASSERT_TRUE(screen.waitFor(kStep1));
}

TEST(RootScreen, StoredConsentGoesPastConsent) {
  AppWorld world(AppWorld::Options{.daemon = false});
  world.storeText("consent", "2");
  Screen screen(world);
  world.start();
  ASSERT_TRUE(world.waitReady());
  const QQuickItem* frame = screen.named("frame");
  ASSERT_TRUE(waitUntil([&] { return frame->width() == 960; }));
  EXPECT_FALSE(screen.shows(kStep1));
}

TEST(RootScreen, SigningOutClosesPagesOpenedOverTheRoot) {
  AppWorld world(AppWorld::Options{.daemon = false});
  world.storeText("consent", "2");
  // A session the service knows: the model keeps it while the test runs.
  signIn(world, QJsonObject{{"account", QJsonObject{{"email", "olga@example.ru"}}}, {"subs", QJsonArray{}}},
         QJsonArray{});
  Screen screen(world);
  // Signed out, the sign-in screen comes; its way buttons log a binding
  // loop of their label's width as they are made (theirs, not the root's).
  screen.expectWarning("WayButton.qml:42:17: QML QQuickText*: Binding loop detected for property \"width\"");
  world.start();
  ASSERT_TRUE(world.waitReady());
  // The navigator comes with the screens built on the controls, made once
  // a screen of theirs is due.
  ASSERT_TRUE(waitUntil([&] { return screen.root()->property("navigator").value<QObject*>() != nullptr; }));
  QObject* navigator = screen.named("navigator");
  // A page pushed over the root, as the account pages will be.
  QQmlExpression push(qmlContext(screen.root()), screen.root(),
                      "navigator.push(Qt.createQmlObject('import QtQuick; Item {}', navigator))");
  push.evaluate();
  ASSERT_FALSE(push.hasError()) << push.error().toString().toStdString();
  // Pushed, and its transition ended.
  ASSERT_TRUE(waitUntil([&] { return navigator->property("depth").toInt() == 2 && !navigator->property("busy").toBool(); }));
  // A change that keeps the session leaves it; losing the session closes it.
  world.model().notify();
  EXPECT_EQ(navigator->property("depth").toInt(), 2);
  world.model().session.reset();
  world.model().notify();
  EXPECT_EQ(navigator->property("depth").toInt(), 1);
}

TEST(RootScreen, HidingAndMinimisingPauseShowingResumes) {
  AppWorld world(AppWorld::Options{.daemon = false});
  Screen screen(world);
  world.start();
  ASSERT_TRUE(world.waitReady());
  screen.window().showMinimized();
  ASSERT_TRUE(waitUntil([&] { return !world.model().inFront; }));
  screen.window().showNormal();
  ASSERT_TRUE(waitUntil([&] { return world.model().inFront; }));
  screen.window().hide();
  ASSERT_TRUE(waitUntil([&] { return !world.model().inFront; }));
  screen.window().show();
  ASSERT_TRUE(waitUntil([&] { return world.model().inFront; }));
}

}  // namespace
}  // namespace kolv::test
