// The desktop's colour scheme and text size, changed while the app runs:
// a stand-in portal on a private session bus announces each change, and the
// window follows it.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <gtest/gtest.h>

#include "harness.h"
#include "portal_double.h"
#include "screen.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kGnome = QStringLiteral("org.gnome.desktop.interface");

// The backdrop around the consent card, a pixel by the window's corner.
QColor backdrop(Screen& screen) {
  const QImage image = screen.window().grabWindow();
  return image.isNull() ? QColor() : QColor(image.pixel(4, image.height() - 4));
}

TEST(Appearance, APortalThatComesLaterIsFollowedToo) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no session bus: run under dbus-run-session";
  AppWorld world;
  Screen screen(world, QSize(1100, 760));
  world.start();
  ASSERT_TRUE(screen.waitFor("Согласен, дальше"));
  // The desktop's portal starts after the app (it was not there to read).
  PortalDouble portal;
  ASSERT_TRUE(portal.up()) << "the stand-in portal could not take its name";
  portal.set(kAppearance, "color-scheme", QVariant(1u));
  EXPECT_TRUE(waitUntil([&] { return backdrop(screen) == QColor(0x16, 0x16, 0x18); }, 30s))
      << backdrop(screen).name().toStdString();
}

TEST(Appearance, TheWindowFollowsTheDesktopWhileTheAppRuns) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no session bus: run under dbus-run-session";
  PortalDouble portal;
  ASSERT_TRUE(portal.up()) << "the stand-in portal could not take its name";
  portal.set(kAppearance, "color-scheme", QVariant(0u));
  portal.set(kGnome, "text-scaling-factor", QVariant(1.0));

  AppWorld world;
  Screen screen(world, QSize(1100, 760));
  world.start();
  ASSERT_TRUE(screen.waitFor("Согласен, дальше"));
  ASSERT_TRUE(waitUntil([&] { return portal.reads() >= 2; }));
  QQuickItem* agree = screen.find("Согласен, дальше");
  ASSERT_NE(agree, nullptr);
  EXPECT_DOUBLE_EQ(agree->property("font").value<QFont>().pixelSize(), 16);
  ASSERT_TRUE(waitUntil([&] { return backdrop(screen) == QColor(0xE9, 0xE9, 0xED); }, 30s))
      << backdrop(screen).name().toStdString();

  // Dark, announced while the app runs.
  portal.set(kAppearance, "color-scheme", QVariant(1u));
  EXPECT_TRUE(waitUntil([&] { return backdrop(screen) == QColor(0x16, 0x16, 0x18); }, 30s))
      << backdrop(screen).name().toStdString();
  // Larger text: the button's label follows.
  portal.set(kGnome, "text-scaling-factor", QVariant(1.5));
  EXPECT_TRUE(waitUntil([&] {
    QQuickItem* b = screen.find("Согласен, дальше");
    return b && b->property("font").value<QFont>().pixelSize() == 24;
  }, 30s));
  EXPECT_TRUE(screen.shot("appearance-followed"));

  // Another group's key of the same name changes nothing; light again does.
  portal.set("org.other", "color-scheme", QVariant(0u));
  portal.set(kAppearance, "color-scheme", QVariant(2u));
  EXPECT_TRUE(waitUntil([&] { return backdrop(screen) == QColor(0xE9, 0xE9, 0xED); }, 30s))
      << backdrop(screen).name().toStdString();

  // The same signal from another program on the bus is not the desktop's.
  QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "impostor");
  QDBusMessage fake = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                 "org.freedesktop.portal.Settings", "SettingChanged");
  fake << kAppearance << QString("color-scheme") << QVariant::fromValue(QDBusVariant(QVariant(1u)));
  ASSERT_TRUE(other.send(fake));
  portal.set(kGnome, "text-scaling-factor", QVariant(1.0));
  ASSERT_TRUE(waitUntil([&] {
    QQuickItem* b = screen.find("Согласен, дальше");
    return b && b->property("font").value<QFont>().pixelSize() == 16;
  }, 30s));
  QObject* look = screen.engine().singletonInstance<QObject*>(qmlTypeId("Kolv", 1, 0, "Appearance"));
  ASSERT_NE(look, nullptr);
  EXPECT_FALSE(look->property("dark").toBool());
  QDBusConnection::disconnectFromBus("impostor");
}

}  // namespace
}  // namespace kolv::test
