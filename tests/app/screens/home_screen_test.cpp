// The shell and the home page as a person meets them: the real model, the
// service double, the real kolvd and v2ray locations on loopback; clicks and
// keys on the real window. Screenshots go to $KOLV_SHOTS when set.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QQuickItem>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include <unistd.h>

#include "account_double.h"
#include "app/service/connectivity.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"
#include "support.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

QJsonObject location(const QString& remarks, int port, const QString& description = {}) {
  QJsonObject o{
      {"remarks", remarks},
      {"outbounds",
       QJsonArray{QJsonDocument::fromJson(QByteArray::fromStdString(enginetest::vmessOutbound("proxy", port))).object(),
                  QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}}}},
      {"routing", QJsonObject{{"domainStrategy", "AsIs"}, {"rules", QJsonArray{}}}}};
  if (!description.isEmpty()) o.insert("meta", QJsonObject{{"serverDescription", description}});
  return o;
}

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopVpn::settings().pingUrl = QStringLiteral("http://127.0.0.1:%1/").arg(page.port());
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
    const QString link = AppWorld::service().address(0) + "/sub/k1";
    const QJsonObject me{
        {"account", QJsonObject{{"name", "аня"}, {"email", "a@example.org"}}},
        {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", ""}, {"status_text", "Активна"},
                                        {"url", link}, {"ok", true}, {"days", 12}}}}};
    testing::AccountDouble account(AppWorld::service());
    account.addAccount("a@example.org", me, {}, {}, "s-1");
    QJsonArray list{location("🌐 Авто", server.vmess), location("🇩🇪 Германия", server.vmess, "Франкфурт"),
                    location("🇳🇱 Нидерланды", server.vmess, "Амстердам")};
    for (const char* c : {"🇫🇮 Финляндия", "🇸🇪 Швеция", "🇵🇱 Польша", "🇫🇷 Франция", "🇪🇸 Испания"})
      list.append(location(QString::fromUtf8(c), server.vmess));
    list.append(location("🧪 Тест", dead));
    account.link("k1", list);
    world.storeSecret("session", "s-1");
    world.storeText("consent", "2");
    world.storeText("desktop_mode", "proxy");
  }

  AppModel& model() { return world.model(); }

  // A key as the keyboard sends it: its character and its position.
  void press(int key, quint32 scanCode, Qt::KeyboardModifiers mods, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, mods, scanCode, 0, 0, text);
    QCoreApplication::sendEvent(&screen.window(), &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, scanCode, 0, 0, text);
    QCoreApplication::sendEvent(&screen.window(), &up);
  }

  bool visibleNamed(const QString& name) {
    QQuickItem* item = screen.named(name);
    return item && item->isVisible();
  }

  enginetest::HttpServer page{204};
  enginetest::ServerEngine server;
  const enginetest::DeadPort dead;
  AppWorld world;
  Screen screen{world, QSize(1100, 760)};
};

TEST_F(Home, OffConnectingAndOnInBothSchemes) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  ASSERT_TRUE(screen.waitFor("Локации"));
  ASSERT_TRUE(screen.waitFor("Германия"));
  EXPECT_TRUE(screen.shows("Нажмите, чтобы подключиться"));
  EXPECT_TRUE(screen.shows("Весь компьютер"));
  EXPECT_TRUE(screen.shows("Системный прокси"));
  EXPECT_TRUE(screen.shows("Осталось 12 дней"));
  EXPECT_TRUE(screen.shows("Режимы"));
  EXPECT_TRUE(screen.shows("Страны · 7"));
  EXPECT_TRUE(screen.shows("Тестовые"));
  // The latencies arrive by themselves: the live ones, and the dead test server.
  ASSERT_TRUE(screen.waitFor("нет ответа", 30s));
  EXPECT_TRUE(screen.shot("home-off-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("home-off-dark"));

  // How "connecting" looks, held still for the picture.
  VpnStatus connecting;
  connecting.state = "connecting";
  model().onVpn(connecting);
  ASSERT_TRUE(screen.waitFor("Обычно это пара секунд"));
  EXPECT_TRUE(screen.shows("Отключить VPN"));
  EXPECT_TRUE(screen.shot("home-connecting-dark"));
  screen.setDark(false);
  EXPECT_TRUE(screen.shot("home-connecting-light"));
  model().onVpn(VpnStatus::off());
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));

  ASSERT_TRUE(screen.click("Подключить VPN"));
  ASSERT_TRUE(screen.waitFor("Подключено", 30s));
  ASSERT_TRUE(screen.waitFor("Отключить VPN"));
  EXPECT_TRUE(waitUntil([&] { return model().vpnStatus.on(); }));
  EXPECT_TRUE(screen.waitFor("00:00:00") || screen.waitFor("00:00:01"));
  EXPECT_TRUE(screen.shot("home-on-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("home-on-dark"));

  ASSERT_TRUE(screen.click("Отключить VPN"));
  ASSERT_TRUE(screen.waitFor("Нажмите, чтобы подключиться", 30s));
}

TEST_F(Home, NothingIsDrawnWhileTheWindowIsHidden) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  int frames = 0;
  QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, &screen.window(), [&] { ++frames; });
  // The rings breathe while the page shows.
  ASSERT_TRUE(waitUntil([&] { return frames > 3; }));
  QQuickItem* disc = screen.named("connectDisc");
  while (disc && !disc->property("t").isValid()) disc = disc->parentItem();
  ASSERT_NE(disc, nullptr);
  QQuickItem* breath = screen.named("connectBreath");
  ASSERT_NE(breath, nullptr);
  ASSERT_TRUE(waitUntil([&] { return breath->property("steps").toInt() > 2; }));
  // Hidden to the tray (a minimise needs a window manager, which these
  // screens run without).
  for (int round = 0; round < 2; ++round) {
    screen.window().hide();
    QTest::qWait(300);  // frames already on their way
    frames = 0;
    // Nor does the rings' animation tick unseen.
    const QVariant t = disc->property("t");
    const int steps = breath->property("steps").toInt();
    QTest::qWait(1000);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(disc->property("t"), t);
    EXPECT_EQ(breath->property("steps").toInt(), steps);
    screen.window().show();
    ASSERT_TRUE(waitUntil([&] { return frames > 3; }));
  }
}

// Counts the hover events Qt Quick sends to items.
struct HoverCount : QObject {
  int events = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (qobject_cast<QQuickItem*>(watched) &&
        (type == QEvent::HoverMove || type == QEvent::HoverEnter || type == QEvent::HoverLeave)) {
      ++events;
    }
    return false;
  }
};

// The item of the text, or the nearest one around it that takes hover.
QQuickItem* hoverable(QQuickItem* item) {
  while (item && !item->property("hovered").isValid()) item = item->parentItem();
  return item;
}

TEST_F(Home, TheRestingRingsSendNoHoverAgainAndHoverStillWorks) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Нидерланды"));
  // The latencies in: their marks stop turning.
  ASSERT_TRUE(waitUntil([&] { return !model().pinging && model().pingAt.has_value(); }, 30s));
  QQuickItem* breath = screen.named("connectBreath");
  ASSERT_NE(breath, nullptr);
  QQuickItem* germany = hoverable(screen.find("Германия"));
  QQuickItem* netherlands = hoverable(screen.find("Нидерланды"));
  ASSERT_NE(germany, nullptr);
  ASSERT_NE(netherlands, nullptr);
  const auto middle = [](QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  };

  // The pointer rests on a row while the rings breathe: each step draws a
  // frame, and no hover is sent again (nothing under the pointer changed).
  // Sent again, each frame would bring one to the row and to each item
  // round it; a frame where something else on the page changed may still.
  QTest::mouseMove(&screen.window(), middle(germany));
  ASSERT_TRUE(waitUntil([&] { return germany->property("hovered").toBool(); }));
  screen.frame();
  HoverCount hovers;
  qApp->installEventFilter(&hovers);
  int frames = 0;
  QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, &hovers, [&] { ++frames; });
  const int steps = breath->property("steps").toInt();
  ASSERT_TRUE(waitUntil([&] { return frames >= 20 && breath->property("steps").toInt() >= steps + 20; }, 60s));
  qApp->removeEventFilter(&hovers);
  EXPECT_LT(hovers.events, frames / 4) << frames << " frames";
  EXPECT_TRUE(germany->property("hovered").toBool());

  // Hover follows the pointer as before: the next row lights up, the first
  // goes out; a button's tooltip still shows.
  QTest::mouseMove(&screen.window(), middle(netherlands));
  ASSERT_TRUE(waitUntil([&] { return netherlands->property("hovered").toBool(); }));
  EXPECT_FALSE(germany->property("hovered").toBool());
  QQuickItem* reload = hoverable(screen.find("Обновить список серверов"));
  ASSERT_NE(reload, nullptr);
  QTest::mouseMove(&screen.window(), middle(reload));
  ASSERT_TRUE(waitUntil([&] { return reload->property("hovered").toBool(); }));
  const auto tipShown = [&] {
    for (QObject* child : reload->findChildren<QObject*>())
      if (QByteArray(child->metaObject()->className()).contains("ToolTip") && child->property("visible").toBool())
        return true;
    return false;
  };
  EXPECT_TRUE(waitUntil(tipShown, 10s));
}

// The rings stand round the disc, in either renderer, also after they
// breathed (a step moves their nodes alone) and came back to rest.
TEST_F(Home, TheRingsAreDrawnRoundTheDiscAfterBreathing) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  // Dark, where the faint rings stand out most from the page.
  screen.setDark(true);
  QQuickItem* breath = screen.named("connectBreath");
  ASSERT_NE(breath, nullptr);
  const int steps = breath->property("steps").toInt();
  ASSERT_TRUE(waitUntil([&] { return breath->property("steps").toInt() > steps + 5; }, 30s));
  QObject* appearance = screen.engine().singletonInstance<QObject*>(qmlTypeId("Kolv", 1, 0, "Appearance"));
  ASSERT_NE(appearance, nullptr);
  appearance->setProperty("animations", false);
  ASSERT_TRUE(waitUntil([&] { return !breath->property("running").toBool(); }));
  const QVariantList rings = breath->property("rings").toList();
  ASSERT_EQ(rings.size(), 2);
  const double inner = rings[0].toMap().value("radius").toDouble();
  const double outer = rings[1].toMap().value("radius").toDouble();
  // The brightest pixel within a pixel and a half of a point on a ring
  // beside the page's own colour between the rings, on eight rays.
  QStringList missing;
  const auto drawn = [&] {
    const QImage shot = screen.window().grabWindow().convertToFormat(QImage::Format_RGB32);
    const double scale = screen.window().effectiveDevicePixelRatio();
    const auto at = [&](double radius, double angle) {
      const QPointF local(breath->width() / 2 + radius * std::cos(angle), breath->height() / 2 + radius * std::sin(angle));
      const QPoint p = (breath->mapToScene(local) * scale).toPoint();
      if (!shot.rect().contains(p)) return -1;
      return qGray(shot.pixel(p));
    };
    missing.clear();
    for (int ray = 0; ray < 8; ++ray) {
      const double angle = ray * M_PI / 4 + 0.2;
      const int page = at((inner + outer) / 2, angle);
      for (double radius : {inner, outer}) {
        int brightest = -1;
        for (double along = -1.5; along <= 1.5; along += 0.5) brightest = std::max(brightest, at(radius + along, angle));
        if (brightest < page + 8) missing << QString("ring %1 at %2: %3 beside %4").arg(radius).arg(angle).arg(brightest).arg(page);
      }
    }
    return missing.isEmpty();
  };
  EXPECT_TRUE(waitUntil(drawn, 10s)) << missing.join("; ").toStdString();
  appearance->setProperty("animations", true);
}

// While connected, three rings spread from the disc and fade, one after
// another, in either renderer: at each moment ring k stands at radius
// 80 + 38 m with m = (k / 3 + t) mod 1, and with animations off they stand
// at t = 0. A resting pointer gets no hover again from their steps, and a
// hidden window draws nothing for them.
TEST_F(Home, TheConnectedRingsSpreadAndFadeAndSendNoHoverAgain) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Нидерланды"));
  ASSERT_TRUE(waitUntil([&] { return !model().pinging && model().pingAt.has_value(); }, 30s));
  ASSERT_TRUE(screen.click("Подключить VPN"));
  ASSERT_TRUE(screen.waitFor("Подключено", 30s));
  // Dark, where the yellow rings stand out most from the page.
  screen.setDark(true);
  QQuickItem* spread = screen.named("connectSpread");
  ASSERT_NE(spread, nullptr);
  ASSERT_TRUE(waitUntil([&] { return spread->isVisible() && spread->property("running").toBool(); }));

  // A ring is drawn where it should be when its pixels on eight rays are
  // brighter than those 4.5 pixels inside and outside it. The ends of a
  // ring's way are left out: by the disc's edge, and where it is faintest.
  QStringList missing;
  const auto drawnAt = [&](double phase, const QImage& shot) {
    const double scale = screen.window().effectiveDevicePixelRatio();
    const auto at = [&](double radius, double angle) {
      const QPointF local(spread->width() / 2 + radius * std::cos(angle), spread->height() / 2 + radius * std::sin(angle));
      const QPoint p = (spread->mapToScene(local) * scale).toPoint();
      return shot.rect().contains(p) ? qGray(shot.pixel(p)) : -1;
    };
    missing.clear();
    for (int k = 0; k < 3; ++k) {
      const double m = std::fmod(k / 3.0 + phase, 1.0);
      if (m < 0.06 || m > 0.7) continue;
      const double radius = 80 + 38 * m;
      for (int ray = 0; ray < 8; ++ray) {
        const double angle = ray * M_PI / 4 + 0.2;
        int brightest = -1;
        for (double along = -1.5; along <= 1.5; along += 0.5) brightest = std::max(brightest, at(radius + along, angle));
        const int around = std::max(at(radius - 4.5, angle), at(radius + 4.5, angle));
        if (brightest < around + 6)
          missing << QString("ring %1 (m %2) at %3: %4 beside %5").arg(k).arg(m).arg(angle).arg(brightest).arg(around);
      }
    }
    return missing.isEmpty();
  };
  // They turn: a few moments of one cycle, each drawn with the phase it
  // had (nothing steps while the grab draws).
  double last = -1;
  for (int moment = 0; moment < 4; ++moment) {
    SCOPED_TRACE(moment);
    ASSERT_TRUE(waitUntil([&] {
      const double phase = spread->property("phase").toDouble();
      return last < 0 || std::abs(phase - last) > 0.15;
    }, 10s));
    last = spread->property("phase").toDouble();
    const QImage shot = screen.window().grabWindow().convertToFormat(QImage::Format_RGB32);
    const double phase = spread->property("phase").toDouble();
    ASSERT_EQ(phase, last);
    EXPECT_TRUE(drawnAt(phase, shot)) << phase << ": " << missing.join("; ").toStdString();
  }

  // The clock goes on, each second on a step's frame, not on one of its own
  // (in OpenGL every frame draws the whole window).
  QQuickItem* disc = screen.named("connectDisc");
  QQuickItem* button = disc;
  while (button && !button->property("line").isValid()) button = button->parentItem();
  ASSERT_NE(button, nullptr);
  const auto seconds = [&](int count) {
    int changes = 0, stepless = 0, seen = spread->property("steps").toInt();
    QString line = button->property("line").toString();
    QObject watch;
    QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, &watch, [&] {
      const int steps = spread->property("steps").toInt();
      if (steps == seen && spread->property("running").toBool()) ++stepless;
      seen = steps;
    });
    const bool ticked = waitUntil([&] {
      const QString now = button->property("line").toString();
      if (now != line) ++changes;
      line = now;
      return changes >= count;
    }, 30s);
    return std::pair{ticked, stepless};
  };
  {
    const auto [ticked, stepless] = seconds(4);
    EXPECT_TRUE(ticked) << button->property("line").toString().toStdString();
    EXPECT_LE(stepless, 1) << "frames without a step over 4 seconds of the clock";
  }

  // The pointer rests over the disc, then over a row: the steps bring no
  // hover again (only the clock's second, which changes an item, may).
  QQuickItem* germany = hoverable(screen.find("Германия"));
  ASSERT_NE(disc, nullptr);
  ASSERT_NE(germany, nullptr);
  for (QQuickItem* item : {disc, germany}) {
    QTest::mouseMove(&screen.window(), item->mapToScene(QPointF(item->width() / 2, item->height() / 3)).toPoint());
    screen.frame();
    QTest::qWait(200);
    int frames = 0, hovered = 0, lastHovered = -1;
    HoverCount hovers;
    qApp->installEventFilter(&hovers);
    QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, &hovers, [&] {
      ++frames;
      // The frames that brought hover.
      if (hovers.events != lastHovered) ++hovered;
      lastHovered = hovers.events;
    });
    lastHovered = hovers.events;
    const int steps = spread->property("steps").toInt();
    ASSERT_TRUE(waitUntil([&] { return frames >= 40 && spread->property("steps").toInt() >= steps + 40; }, 60s));
    qApp->removeEventFilter(&hovers);
    EXPECT_LT(hovered, frames / 4) << hovers.events << " hovers in " << frames << " frames";
  }

  // Animations off: the rings stand at the start of their cycle.
  QObject* appearance = screen.engine().singletonInstance<QObject*>(qmlTypeId("Kolv", 1, 0, "Appearance"));
  ASSERT_NE(appearance, nullptr);
  appearance->setProperty("animations", false);
  ASSERT_TRUE(waitUntil([&] { return !spread->property("running").toBool(); }));
  EXPECT_TRUE(waitUntil([&] {
    return drawnAt(0, screen.window().grabWindow().convertToFormat(QImage::Format_RGB32));
  }, 10s)) << missing.join("; ").toStdString();
  // The clock goes on by itself while they stand.
  EXPECT_TRUE(seconds(2).first) << button->property("line").toString().toStdString();
  appearance->setProperty("animations", true);
  ASSERT_TRUE(waitUntil([&] { return spread->property("running").toBool(); }));
  EXPECT_TRUE(screen.shot("home-on-rings-dark"));
  // The smallest window with large text, light.
  screen.setDark(false);
  appearance->setProperty("textScale", 1.5);
  screen.resize(QSize(896, 620));
  EXPECT_TRUE(screen.shot("home-on-rings-small-light"));
  appearance->setProperty("textScale", 1.0);
  screen.resize(QSize(1100, 760));

  // Hidden to the tray: no step, no frame.
  int frames = 0;
  QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, spread, [&] { ++frames; });
  screen.window().hide();
  QTest::qWait(300);  // frames already on their way
  frames = 0;
  const int steps = spread->property("steps").toInt();
  QTest::qWait(1000);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(spread->property("steps").toInt(), steps);
  EXPECT_FALSE(spread->property("running").toBool());
  screen.window().show();
  EXPECT_TRUE(waitUntil([&] { return spread->property("steps").toInt() > steps + 3; }));

  ASSERT_TRUE(screen.click("Отключить VPN"));
  ASSERT_TRUE(screen.waitFor("Нажмите, чтобы подключиться", 30s));
}

TEST_F(Home, ChoosingALocationMarksItAndTheChipFollows) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Нидерланды"));
  ASSERT_TRUE(screen.click("Нидерланды"));
  ASSERT_TRUE(waitUntil([&] { return model().chosenLocation == QString("🇳🇱 Нидерланды"); }));
  EXPECT_EQ(world.storedText("location"), QString("🇳🇱 Нидерланды"));
  ASSERT_TRUE(screen.waitFor("Амстердам"));
}

TEST_F(Home, ShortcutsByPositionInARussianLayout) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Германия"));
  ASSERT_TRUE(visibleNamed("vpnStack"));
  // Ctrl+2 where the layout types "2" too; Ctrl+, at the key that types "б".
  press(Qt::Key_2, 11, Qt::ControlModifier, "2");
  ASSERT_TRUE(waitUntil([&] { return visibleNamed("accountStack"); }));
  EXPECT_FALSE(visibleNamed("vpnStack"));
  press(0x0411, 59, Qt::ControlModifier, "б");
  ASSERT_TRUE(waitUntil([&] { return visibleNamed("settingsStack"); }));
  // Modifiers other than Ctrl alone do nothing.
  press(Qt::Key_1, 10, Qt::ControlModifier | Qt::ShiftModifier, "!");
  press(0x0410, 41, Qt::AltModifier, "а");
  waitUntil([] { return false; }, 200ms);
  EXPECT_TRUE(visibleNamed("settingsStack"));
  // Ctrl at the key of F, which types "а": the VPN section and the search.
  press(0x0410, 41, Qt::ControlModifier, "а");
  ASSERT_TRUE(waitUntil([&] { return visibleNamed("vpnStack"); }));
  QQuickItem* search = screen.named("locationSearch");
  ASSERT_TRUE(search);
  ASSERT_TRUE(waitUntil([&] { return search->hasActiveFocus(); }));
  // Typing filters as it goes; capitals and blanks around do not matter.
  for (const QChar c : QString(" ГЕР ")) press(c.unicode(), 0, Qt::NoModifier, c);
  ASSERT_TRUE(waitUntil([&] { return !screen.shows("Нидерланды"); }));
  EXPECT_TRUE(screen.shows("Германия"));
  EXPECT_TRUE(screen.shows("Страны · 1"));
  // A description matches too.
  search->setProperty("text", "амстер");
  ASSERT_TRUE(screen.waitFor("Нидерланды"));
  EXPECT_FALSE(screen.shows("Германия"));
  search->setProperty("text", "zzz");
  ASSERT_TRUE(screen.waitFor("Ничего не нашлось"));
  // Escape: the text goes, then the focus.
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return search->property("text").toString().isEmpty(); }));
  EXPECT_TRUE(search->hasActiveFocus());
  screen.key(Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return !search->hasActiveFocus(); }));
  EXPECT_TRUE(screen.shows("Нидерланды"));
}

TEST_F(Home, TheModeSwitchChangesTheModel) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Весь компьютер"));
  EXPECT_TRUE(model().desktopProxy);
  ASSERT_TRUE(screen.click("Весь компьютер"));
  ASSERT_TRUE(waitUntil([&] { return !model().desktopProxy; }));
  // The key file is written on the store's own thread, a moment later.
  EXPECT_TRUE(waitUntil([&] { return !world.storedText("desktop_mode").has_value(); }));
  // The selected segment does nothing.
  ASSERT_TRUE(screen.click("Весь компьютер"));
  waitUntil([] { return false; }, 200ms);
  EXPECT_FALSE(model().desktopProxy);
}

TEST_F(Home, TheSubscriptionsPanelOpensFromTheChip) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Подписки"));
  ASSERT_TRUE(screen.click("Подписки"));
  ASSERT_TRUE(screen.waitFor("Ещё одна подписка"));
  EXPECT_TRUE(screen.shows("Подписка"));
  EXPECT_TRUE(screen.shows("Осталось 12 дней"));
  EXPECT_TRUE(screen.shot("subs-panel-light"));
}

TEST_F(Home, TargetsOpenTheirSectionsOnceTheyMayAndAreCleared) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Германия"));
  ASSERT_TRUE(waitUntil([&] { return model().me.has_value(); }));
  const struct {
    const char* target;
    const char* stack;
  } cases[] = {{"settings", "settingsStack"}, {"vpn", "vpnStack"},     {"help", "helpStack"},
               {"profile", "accountStack"},   {"locations", "vpnStack"}, {"support:new", "helpStack"},
               {"balance", "accountStack"},   {"nothing", "accountStack"}};
  for (const auto& c : cases) {
    model().target = QString::fromUtf8(c.target);
    model().notify();
    ASSERT_TRUE(waitUntil([&] { return !model().target.has_value(); })) << c.target;
    EXPECT_TRUE(waitUntil([&] { return visibleNamed(c.stack); })) << c.target;
  }
  // "share" puts the fixed text on the clipboard and opens nothing.
  model().target = QStringLiteral("share");
  model().notify();
  ASSERT_TRUE(waitUntil([&] { return !model().target.has_value(); }));
  EXPECT_TRUE(visibleNamed("accountStack"));
}

// Whole, inside the window and every clipping area round it.
bool inSight(const QQuickItem* item, QString* why) {
  const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).adjusted(0.5, 0.5, -0.5, -0.5);
  const QQuickWindow* w = item->window();
  if (!QRectF(0, 0, w->width(), w->height()).contains(box)) {
    *why = QString("outside the window at %1,%2").arg(box.x()).arg(box.y());
    return false;
  }
  for (const QQuickItem* p = item->parentItem(); p; p = p->parentItem())
    if (p->clip() && !p->mapRectToScene(QRectF(0, 0, p->width(), p->height())).contains(box)) {
      *why = QString("cut by %1 at %2,%3").arg(p->metaObject()->className()).arg(box.x()).arg(box.y());
      return false;
    }
  return true;
}

// With a red note under the button, at the window's first size and at the
// smallest with large text: Tab reaches every control of the home page,
// the subscription card's among them, and each it reaches is scrolled into
// sight.
TEST_F(Home, EveryControlIsReachedAndScrolledIntoSightWithARedNote) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Германия"));
  ASSERT_TRUE(waitUntil([&] { return !model().pinging && model().pingAt.has_value(); }, 30s));
  model().note = QStringLiteral("Не удалось подключиться: сервер не ответил вовремя. Попробуйте другую локацию.");
  model().notify();
  const struct {
    QSize size;
    double scale;
    const char* name;
  } looks[] = {{QSize(1056, 740), 1.0, "default"}, {QSize(896, 620), 1.5, "small"}};
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    screen.resize(look.size);
    screen.setTextScale(look.scale);
    ASSERT_TRUE(screen.waitFor(*model().note));
    ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
    screen.frame();
    QQuickItem* renew = screen.anywhere("Продлить");
    ASSERT_NE(renew, nullptr);
    const QList<QQuickItem*> cycle = screen.tabCycle();
    EXPECT_TRUE(cycle.contains(renew)) << "Tab never reaches «Продлить»";
    for (int n = 0; n < cycle.size(); ++n) {
      QTest::keyClick(&screen.window(), Qt::Key_Tab);
      QQuickItem* now = screen.window().activeFocusItem();
      if (!now) continue;
      QString why;
      EXPECT_TRUE(inSight(now, &why)) << now->metaObject()->className() << " "
                                      << now->property("text").toString().toStdString() << ": " << why.toStdString();
    }
    EXPECT_TRUE(screen.shot(QString("home-note-%1").arg(look.name)));
    // And with the pointer: the card's button is scrolled to and pressed.
    ASSERT_TRUE(screen.tap("Продлить"));
    ASSERT_TRUE(waitUntil([&] { return screen.named("vpnStack")->property("depth").toInt() == 2; }));
    screen.key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return screen.named("vpnStack")->property("depth").toInt() == 1 && screen.settled(); }));
  }
}

// Tab goes down a long list of locations row by row, also to the rows the
// list has not made yet, and each one it reaches is scrolled into sight.
TEST_F(Home, TabGoesThroughEveryRowOfALongListInSight) {
  QJsonArray list{location("🌐 Авто", server.vmess)};
  for (int i = 1; i <= 60; ++i) list.append(location(QString("🇩🇪 Город %1").arg(i), server.vmess));
  testing::AccountDouble(AppWorld::service()).link("k1", list);
  world.start();
  ASSERT_TRUE(screen.waitFor("Город 1"));
  ASSERT_TRUE(waitUntil([&] { return !model().pinging && model().pingAt.has_value(); }, 60s));
  const auto isRow = [](QQuickItem* i) { return i && QByteArray(i->metaObject()->className()).startsWith("LocationRow"); };
  ASSERT_TRUE(screen.activate());
  for (int n = 0; n < 60 && !isRow(screen.window().activeFocusItem()); ++n) QTest::keyClick(&screen.window(), Qt::Key_Tab);
  QStringList reached;
  for (int n = 0; n < 200 && isRow(screen.window().activeFocusItem()); ++n) {
    QQuickItem* row = screen.window().activeFocusItem();
    reached << row->property("name").toString();
    QString why;
    EXPECT_TRUE(inSight(row, &why)) << reached.last().toStdString() << ": " << why.toStdString();
    QTest::keyClick(&screen.window(), Qt::Key_Tab);
  }
  QStringList all{"Авто"};
  for (int i = 1; i <= 60; ++i) all << QString("Город %1").arg(i);
  EXPECT_EQ(reached, all);
}

// A card that arrives above the button while the pointer rests on it waits
// until the pointer leaves: the button stays where the person points.
TEST_F(Home, ACardThatArrivesWaitsWhileThePersonPointsAtTheButton) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  // The page laid out whole: the chip of the location in use under the button.
  ASSERT_TRUE(screen.waitFor("Германия"));
  ASSERT_TRUE(waitUntil([&] { return !model().pinging && model().pingAt.has_value(); }, 30s));
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  screen.frame();
  QQuickItem* disc = screen.named("connectDisc");
  ASSERT_NE(disc, nullptr);
  const auto middle = [&] { return disc->mapToScene(QPointF(disc->width() / 2, disc->height() / 2)); };
  const QPointF before = middle();
  QTest::mouseMove(&screen.window(), before.toPoint());
  screen.frame();
  model().urgent = QJsonObject{{"title", "Плановые работы"}, {"text", "Ночью серверы в Германии перезапустятся."}};
  model().notify();
  for (int n = 0; n < 5; ++n) screen.frame();
  EXPECT_FALSE(screen.shows("Плановые работы"));
  EXPECT_EQ(middle(), before);
  // Once the pointer leaves, the card comes.
  QTest::mouseMove(&screen.window(), QPoint(100, screen.window().height() / 2));
  ASSERT_TRUE(screen.waitFor("Плановые работы"));
}

// Connected, the disc is yellow on its yellow glow: the focus ring round it
// is drawn in a colour that stands out from the disc.
TEST_F(Home, RingsAreDrawnWhenTheyShowNotWhileHidden) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  QQuickItem* breath = screen.named("connectBreath");
  QQuickItem* spread = screen.named("connectSpread");
  ASSERT_NE(breath, nullptr);
  ASSERT_NE(spread, nullptr);
  screen.frame();
  const auto builds = [](QQuickItem* item) { return item->property("builds").toInt(); };
  const int breathed = builds(breath);
  const int spreaded = builds(spread);
  VpnStatus connecting;
  connecting.state = "connecting";
  VpnStatus on;
  on.state = "on";
  on.since = QDateTime::currentMSecsSinceEpoch();
  // The frame of "connecting" draws no ring image (the tunnel's "on" may
  // wait behind it); the connected rings are drawn once, when they first show.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    model().onVpn(connecting);
    ASSERT_TRUE(screen.waitFor("Обычно это пара секунд"));
    screen.frame();
    screen.frame();
    EXPECT_FALSE(breath->isVisible());
    EXPECT_EQ(builds(breath), breathed);
    EXPECT_EQ(builds(spread), round == 0 ? spreaded : spreaded + 1);
    model().onVpn(on);
    ASSERT_TRUE(screen.waitFor("Отключить VPN"));
    ASSERT_TRUE(waitUntil([&] { return builds(spread) > spreaded; }));
    screen.frame();
    screen.frame();
    EXPECT_EQ(builds(spread), spreaded + 1);
    model().onVpn(VpnStatus::off());
    ASSERT_TRUE(screen.waitFor("Подключить VPN"));
    screen.frame();
    screen.frame();
    EXPECT_EQ(builds(breath), breathed);
    EXPECT_EQ(builds(spread), spreaded + 1);
  }
  // The scheme changes while the resting rings are hidden: they are drawn
  // in its colour once they show again, not before.
  model().onVpn(on);
  ASSERT_TRUE(screen.waitFor("Отключить VPN"));
  screen.setDark(true);
  screen.frame();
  screen.frame();
  EXPECT_EQ(builds(breath), breathed);
  model().onVpn(VpnStatus::off());
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  ASSERT_TRUE(waitUntil([&] { return builds(breath) == breathed + 1; }));
}

TEST_F(Home, TheFocusRingShowsOnTheYellowDisc) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  VpnStatus on;
  on.state = "on";
  on.since = QDateTime::currentMSecsSinceEpoch();
  model().onVpn(on);
  ASSERT_TRUE(screen.waitFor("Отключить VPN"));
  QQuickItem* disc = screen.named("connectDisc");
  ASSERT_NE(disc, nullptr);
  ASSERT_TRUE(screen.activate());
  for (int n = 0; n < 60 && screen.window().activeFocusItem() != disc; ++n) QTest::keyClick(&screen.window(), Qt::Key_Tab);
  ASSERT_EQ(screen.window().activeFocusItem(), disc);
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    screen.setDark(dark);
    ASSERT_TRUE(screen.shot(dark ? "home-on-focus-dark" : "home-on-focus-light"));
    QStringList faint;
    const auto stands = [&] {
      const QImage shot = screen.window().grabWindow().convertToFormat(QImage::Format_RGB32);
      const double ratio = screen.window().effectiveDevicePixelRatio();
      const QPointF c(disc->width() / 2, disc->height() / 2);
      const auto at = [&](double r, double angle) {
        const QPoint p = (disc->mapToScene(c + r * QPointF(std::cos(angle), std::sin(angle))) * ratio).toPoint();
        return shot.rect().contains(p) ? QColor(shot.pixel(p)) : QColor();
      };
      faint.clear();
      for (int ray = 0; ray < 8; ++ray) {
        const double angle = ray * M_PI / 4 + 0.3;
        const QColor inside = at(disc->width() / 2 - 6, angle);
        int best = 0;
        for (double r = disc->width() / 2 + 2; r <= disc->width() / 2 + 4; r += 0.5) {
          const QColor ring = at(r, angle);
          best = std::max(best, std::abs(ring.red() - inside.red()) + std::abs(ring.green() - inside.green()) +
                                    std::abs(ring.blue() - inside.blue()));
        }
        if (best < 150) faint << QString("%1: %2").arg(angle).arg(best);
      }
      return faint.isEmpty();
    };
    EXPECT_TRUE(waitUntil(stands, 5s)) << faint.join("; ").toStdString();
  }
  screen.setDark(false);
}

// The still disc is drawn once into a layer: dark, then light, then a
// smaller window (the button shrinks), it is drawn again in the light card
// colour each time, not left dark or black.
TEST_F(Home, TheDiscFollowsTheSchemeAndTheWindowsSize) {
  screen.setDark(true);
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  QQuickItem* disc = screen.named("connectDisc");
  ASSERT_NE(disc, nullptr);
  QColor seen;
  // A point of the disc between the power sign and the edge.
  const auto discIs = [&](const QColor& want) {
    return waitUntil([&] {
      // What the display shows: the X server's pixels of the window, not a
      // frame drawn afresh for a grab (the software renderer repaints only
      // what it finds changed).
      screen.frame();
      const QImage shot =
          screen.window().screen()->grabWindow(screen.window().winId()).toImage().convertToFormat(QImage::Format_RGB32);
      const QPointF p = disc->mapToScene(QPointF(disc->width() / 2, disc->height() * 0.12)) *
                        screen.window().effectiveDevicePixelRatio();
      seen = QColor(shot.pixel(p.toPoint()));
      return std::abs(seen.red() - want.red()) + std::abs(seen.green() - want.green()) +
                 std::abs(seen.blue() - want.blue()) < 24;
    }, 5s);
  };
  const QColor light("#ffffff"), dark("#1c1c1e");
  EXPECT_TRUE(discIs(dark)) << seen.name().toStdString();
  // Light, and the window resized while the colours still change.
  screen.setDark(false);
  screen.resize(QSize(900, 640));
  EXPECT_TRUE(discIs(light)) << seen.name().toStdString();
  screen.setDark(true);
  EXPECT_TRUE(discIs(dark)) << seen.name().toStdString();
  screen.setDark(false);
  EXPECT_TRUE(discIs(light)) << seen.name().toStdString();
  for (const QSize size : {QSize(896, 620), QSize(1056, 740), QSize(1400, 1000)}) {
    SCOPED_TRACE(size.width());
    screen.resize(size);
    screen.frame();
    EXPECT_TRUE(discIs(light)) << seen.name().toStdString();
    EXPECT_TRUE(screen.shot(QString("home-disc-light-%1").arg(size.width())));
  }
  screen.setDark(true);
  screen.resize(QSize(1000, 700));
  EXPECT_TRUE(discIs(dark)) << seen.name().toStdString();
  // Dark, light, and a resize dragged by the pointer: a size each frame.
  screen.setDark(true);
  EXPECT_TRUE(discIs(dark)) << seen.name().toStdString();
  screen.setDark(false);
  for (int w = 1056; w >= 896; w -= 8) {
    screen.resize(QSize(w, 740 - (1056 - w)));
    screen.frame();
  }
  EXPECT_TRUE(discIs(light)) << seen.name().toStdString();
  // With a card above it at the smallest size the button is scaled down
  // the most.
  model().urgent = QJsonObject{{"title", "Плановые работы"}, {"text", "Ночью серверы перезапустятся."}};
  model().notify();
  ASSERT_TRUE(screen.waitFor("Плановые работы"));
  screen.setDark(true);
  EXPECT_TRUE(discIs(dark)) << seen.name().toStdString();
  screen.setDark(false);
  EXPECT_TRUE(discIs(light)) << seen.name().toStdString();
  for (const QSize size : {QSize(896, 620), QSize(1056, 740), QSize(896, 620)}) {
    screen.resize(size);
    EXPECT_TRUE(discIs(light)) << size.width() << ": " << seen.name().toStdString();
  }
  EXPECT_TRUE(screen.shot("home-disc-card-small"));
  // Changed while hidden to the tray, resized once shown again.
  screen.window().hide();
  screen.setDark(false);
  QTest::qWait(500);
  screen.window().show();
  screen.resize(QSize(950, 660));
  EXPECT_TRUE(discIs(light)) << seen.name().toStdString();
}

TEST_F(Home, TheTrayFollowsTheTunnelAndItsMenuActs) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Германия"));
  ASSERT_TRUE(waitUntil([&] { return screen.host.calls.contains("tray"); }));
  EXPECT_EQ(model().trayKey, QString("off 🌐 Авто"));
  await(model().onTray("open"));
  EXPECT_TRUE(screen.host.calls.contains("showWindow"));
  await(model().onTray("toggle"));
  ASSERT_TRUE(waitUntil([&] { return model().vpnStatus.on(); }, 30s));
  ASSERT_TRUE(waitUntil([&] { return model().trayKey == QString("on 🌐 Авто"); }));
  // Quit while connected: the tunnel stops before the host ends.
  await(model().onTray("quit"));
  EXPECT_TRUE(screen.host.calls.contains("quit"));
  ASSERT_TRUE(waitUntil([&] { return model().vpnStatus.state == "off"; }, 30s));
}

// CAP_NET_ADMIN (bit 12) in the CapEff line of a /proc status text.
bool netAdminIn(const QString& status) {
  for (const QString& line : status.split('\n'))
    if (line.startsWith("CapEff:")) return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> 12) & 1;
  return true;
}

// What the prefix's program sees of its capabilities, or none when it fails.
std::optional<QString> statusUnder(const QStringList& prefix) {
  QProcess p;
  QStringList args = prefix;
  args << "cat" << "/proc/self/status";
  const QString program = args.takeFirst();
  p.start(program, args);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The whole-computer mode with a daemon that has no right to make its
// device, as a normal user's is: the real kolvd without CAP_NET_ADMIN (as
// root, with it taken away), so no device is ever made here.
class HomeTunFault : public ::testing::Test {
 protected:
  static QStringList prefix() {
    if (::geteuid() != 0) return {};
    return {"setpriv", "--bounding-set", "-net_admin", "--inh-caps", "-net_admin", "--"};
  }
  void SetUp() override {
    // Only when the daemon surely cannot make the device.
    const std::optional<QString> status = statusUnder(prefix().isEmpty() ? QStringList{"env"} : prefix());
    if (!status || netAdminIn(*status)) GTEST_SKIP() << "the daemon would have the network right here";
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
    world.emplace(AppWorld::Options{.daemon = true, .daemonPrefix = prefix()});
    const QString link = AppWorld::service().address(0) + "/sub/k1";
    testing::AccountDouble account(AppWorld::service());
    account.addAccount("a@example.org",
                       QJsonObject{{"account", QJsonObject{{"name", "аня"}, {"email", "a@example.org"}}},
                                   {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", ""}, {"status_text", "Активна"},
                                                                   {"url", link}, {"ok", true}, {"days", 12}}}}},
                       {}, {}, "s-1");
    account.link("k1", QJsonArray{location("🇩🇪 Германия", server.vmess, "Франкфурт")});
    world->storeSecret("session", "s-1");
    world->storeText("consent", "2");
    screen.emplace(*world, QSize(1056, 740));
  }

  enginetest::HttpServer page{204};
  enginetest::ServerEngine server;
  std::optional<AppWorld> world;
  std::optional<Screen> screen;
};

// At the window's first size and at the smallest with large text: the note
// says what is true and what to do, nothing connects and the mode stays;
// choosing the system proxy takes the note away, and the subscription card
// is in the window again.
TEST_F(HomeTunFault, TheNoteSaysWhatToDoAndGoesWithTheMode) {
  const QString note =
      "Режиму «Весь компьютер» нужна служба KOLV с правами администратора. Выберите «Системный прокси» в настройках или "
      "запустите службу KOLV от имени администратора.";
  AppModel& model = world->model();
  world->start();
  ASSERT_TRUE(screen->waitFor("Германия"));
  const struct {
    QSize size;
    double scale;
    const char* name;
  } looks[] = {{QSize(1056, 740), 1.0, "default"}, {QSize(896, 620), 1.5, "small"}};
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    screen->resize(look.size);
    screen->setTextScale(look.scale);
    ASSERT_FALSE(model.desktopProxy);
    ASSERT_TRUE(screen->tap("Подключить VPN"));
    ASSERT_TRUE(screen->waitFor(note, 60s)) << model.note.value_or("no note").toStdString();
    // The start's answer and the daemon's "off" come on two links, either first.
    EXPECT_TRUE(waitUntil([&] { return model.vpnStatus.state == "off"; }, 30s));
    EXPECT_FALSE(model.desktopProxy);
    EXPECT_TRUE(screen->shows("Подключить VPN"));
    ASSERT_TRUE(waitUntil([&] { return screen->settled(); }));
    EXPECT_TRUE(screen->shot(QString("home-tun-rights-%1").arg(look.name)));
    screen->setDark(true);
    EXPECT_TRUE(screen->shot(QString("home-tun-rights-%1-dark").arg(look.name)));
    screen->setDark(false);
    // The other mode: the note goes, and nothing is started in it.
    ASSERT_TRUE(screen->tap("Системный прокси"));
    ASSERT_TRUE(screen->waitGone(note));
    EXPECT_TRUE(model.desktopProxy);
    EXPECT_EQ(model.vpnStatus.state, "off");
    ASSERT_TRUE(waitUntil([&] { return screen->settled(); }));
    QQuickItem* renew = screen->find("Продлить");
    ASSERT_NE(renew, nullptr);
    const QRectF box = renew->mapRectToScene(QRectF(0, 0, renew->width(), renew->height()));
    EXPECT_LE(box.bottom(), screen->window().height()) << "the subscription card's button is below the window";
    EXPECT_TRUE(screen->shot(QString("home-tun-proxy-%1").arg(look.name)));
    ASSERT_TRUE(screen->tap("Весь компьютер"));
    ASSERT_TRUE(waitUntil([&] { return !model.desktopProxy; }));
  }
}

}  // namespace
}  // namespace kolv::test
