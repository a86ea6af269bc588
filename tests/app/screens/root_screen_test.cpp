// The root screen as a person meets it: the real model on the real store, the
// real kolvd and the service double; clicks and keys on the real items.
#include <QColor>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/model/model.h"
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
  world.storeSecret("session", "s-1");
  Screen screen(world);
  world.start();
  ASSERT_TRUE(world.waitReady());
  QObject* navigator = screen.named("navigator");
  ASSERT_TRUE(navigator);
  // A page pushed over the root, as the account pages will be.
  QQmlExpression push(qmlContext(screen.root()), screen.root(),
                      "navigator.push(Qt.createQmlObject('import QtQuick; Item {}', navigator))");
  push.evaluate();
  ASSERT_FALSE(push.hasError()) << push.error().toString().toStdString();
  ASSERT_TRUE(waitUntil([&] { return navigator->property("depth").toInt() == 2; }));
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
