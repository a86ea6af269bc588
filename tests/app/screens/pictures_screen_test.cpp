// The service's pictures and texts on screen, against a hostile server: a
// blog entry's picture comes through the bounded reader at the size shown,
// one over http, one that never ends, one that would unpack into a huge
// bitmap and one whose decoding would take minutes show the placeholder, a
// QML item given an address itself reaches nothing, and a title with a
// bidirectional override reads as it is; and the pages that read their own
// paths, given ill-typed replies.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

#include "account_double.h"
#include "app/model/model.h"
#include "app/service/api.h"
#include "app/service/picture.h"
#include "harness.h"
#include "hostile_suite.h"
#include "screen.h"

namespace kolv::test {
namespace {

using kolv::testing::HostileServer;
using namespace std::chrono_literals;

class Pictures : public kolv::testing::HostileSuite {
 protected:
  void SetUp() override {
    AppWorld::service().control("POST", "/news/reset", {});
    world.storeText("consent", "2");
  }

  AppWorld world;
  Screen screen{world, QSize(1000, 1180)};
};

// The picture item of the article row titled title.
QQuickItem* pictureOf(Screen& screen, const QString& title) {
  QQuickItem* row = screen.findAs(title, "Article");
  return row ? row->findChild<QQuickItem*>("thumb") : nullptr;
}

TEST_F(Pictures, BlogPicturesComeBoundedAndATitleReadsAsItIs) {
  const QJsonObject me{{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}}},
                       {"subs", QJsonArray{}}};
  signIn(world, me, QJsonArray{kolv::testing::location("🇩🇪 Германия")});
  const struct {
    QString title;
    QString thumb;
    bool shown;
  } entries[] = {
      {"Как выбрать сервер", hostile().https("/png/640x480/ok.png"), true},
      {"По http", hostile().http("/png/640x480/plain.png"), false},
      {"Без конца", hostile().https("/endless/thumb.png"), false},
      {"Бомба", hostile().https("/png-bomb/thumb.png"), false},
      {QStringLiteral(u"Файл \u202Egpj.exe\u202C"), hostile().https("/png/64x64/second.png"), true},
      // Asked together with the others, which do not wait for it.
      {"Сотни тысяч сканов", hostile().https("/jpeg-scans/thumb.jpg"), false},
  };
  QJsonArray blog;
  for (const auto& e : entries)
    blog.append(QJsonObject{{"url", "https://kolv.example/blog/1"}, {"title", e.title}, {"thumb", e.thumb},
                            {"tag", "Новости"}, {"date", 1'700'000'000}});
  // What the failed ones leave in the log.
  screen.expectWarning("larger than 4 MiB");
  screen.expectWarning("picture too large");
  screen.expectWarning("too many scans");
  AppWorld::service().control("POST", "/news/help", {{"blog", blog}, {"blog_url", "https://kolv.example/blog"}});
  ASSERT_TRUE(screen.openSection("Помощь"));
  ASSERT_TRUE(screen.waitFor("Блог KOLV", 30s));
  screen.reveal("Все статьи");
  // The override is gone: the name reads as the file it is.
  ASSERT_TRUE(waitUntil([&] { return screen.findAs(QStringLiteral(u"Файл gpj.exe"), "Article"); }));
  EXPECT_FALSE(screen.findAs(entries[4].title, "Article"));

  // Each settles: the picture, or the placeholder for a failed one.
  for (const auto& e : entries) {
    const QString title = e.title == entries[4].title ? QStringLiteral(u"Файл gpj.exe") : e.title;
    QQuickItem* picture = pictureOf(screen, title);
    ASSERT_TRUE(picture) << title.toStdString();
    const auto settled = [&] {
      const int status = picture->property("status").toInt();  // Ready 1, Error 3, Null 0
      return e.shown ? status == 1 : (status == 3 || status == 0);
    };
    EXPECT_TRUE(waitUntil(settled, 60s)) << title.toStdString() << " " << picture->property("status").toInt();
    EXPECT_EQ(picture->isVisible(), e.shown) << title.toStdString();
  }
  // Decoded at the size shown: the 640 by 480 picture as the 64-pixel
  // square it shows, not at its own size.
  const QQuickItem* first = pictureOf(screen, entries[0].title);
  const double ratio = screen.root()->window()->effectiveDevicePixelRatio();
  EXPECT_EQ(first->implicitHeight(), qRound(64 * ratio));
  EXPECT_EQ(first->implicitWidth(), qRound(64 * ratio));
  EXPECT_TRUE(screen.shot("help-pictures-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("help-pictures-dark"));
  screen.setDark(false);
  screen.resize(QSize(896, 620));
  screen.setTextScale(1.5);
  screen.reveal("Все статьи");
  EXPECT_TRUE(screen.shot("help-pictures-small-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("help-pictures-small-dark"));

  // Never asked over http; the endless one no further than its bound.
  EXPECT_EQ(hostile().sent(entries[1].thumb).requests, 0);
  const HostileServer::Sent endless = hostile().sent(entries[2].thumb);
  EXPECT_EQ(endless.requests, 1);
  EXPECT_LE(endless.bytes, kolv::testing::mostLetIn(kolv::picture::kMaxBytes));
  EXPECT_EQ(hostile().sent(entries[0].thumb).requests, 1);
}

TEST_F(Pictures, AQmlItemGivenAnAddressItselfReachesNothing) {
  signIn(world, QJsonObject{{"subs", QJsonArray{}}}, QJsonArray{kolv::testing::location("🇩🇪 Германия")});
  ASSERT_TRUE(screen.openSection("Помощь"));
  const QString https = hostile().https("/png/64x64/direct.png");
  const QString http = hostile().http("/png/64x64/direct.png");
  screen.expectWarning("the screens fetch no address themselves");
  const QByteArray page = "import QtQuick\n"
                          "Item {\n"
                          "  Image { objectName: \"secure\"; source: \"" + https.toUtf8() + "\" }\n"
                          "  Image { objectName: \"plain\"; source: \"" + http.toUtf8() + "\" }\n"
                          "}\n";
  ASSERT_TRUE(screen.openOver(page));
  for (const char* name : {"secure", "plain"}) {
    QQuickItem* image = screen.named(name);
    ASSERT_TRUE(image) << name;
    // Error, 3: refused by the engine's own network access.
    EXPECT_TRUE(waitUntil([&] { return image->property("status").toInt() == 3; }, 30s)) << name;
  }
  EXPECT_EQ(hostile().sent(https).requests, 0);
  EXPECT_EQ(hostile().sent(http).requests, 0);
}

}  // namespace
}  // namespace kolv::test

namespace kolv::test {
namespace {

// The pages that read their own service path, opened while the service
// answers every request with a hostile reply of its own envelope: each lays
// out what it can read or its failure, without a fault a person would see
// and without a QML error.
class HostilePages : public Pictures {};

TEST_F(HostilePages, EachPageLaysOutWhatItCanReadOrItsFailure) {
  const QJsonObject me{{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", 100}}},
                       {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"status_text", "Активна"},
                                                       {"ok", true}, {"days", 12}}}}};
  signIn(world, me, QJsonArray{kolv::testing::location("🇩🇪 Германия")});
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(waitUntil([&] { return world.model().me.has_value(); }));
  const kolv::Api sound = *world.model().api;
  // The pages that ask through AddonCall or, for the balance, BalancePage
  // (the others' requests are the model's, which the endpoints test meets).
  const char* pages[] = {"BalanceScreen {}", "SubScreen { uuid: \"u1\" }", "WlpScreen { uuid: \"u1\" }"};
  const char* kinds[] = {"/types", "/numbers", "/million"};
  int n = 0;
  for (const char* kind : kinds) {
    for (const char* page : pages) {
      *world.model().api = kolv::Api("KOLV/0.9.8/Linux/30", {hostile().https(QString(kind) + "/p" + QString::number(++n))},
                                     "x64", "AAAAAAAAAAAAAAAAAAAAAA", "Linux");
      world.model().api->setSession(sound.session());
      const std::string what = std::string(page) + " " + kind;
      ASSERT_TRUE(screen.openOver("import QtQuick\nimport Kolv\n" + QByteArray(page))) << what;
      // Its requests answered: nothing of it is running any more. Both
      // kinds count: the balance page's own load runs in its BalancePage,
      // and a wait on its AddonCall alone would check the page before the
      // hostile reply has landed.
      const auto answered = [&] {
        QList<QObject*> calls;
        std::function<void(QObject*)> walk = [&](QObject* o) {
          if (o->inherits("kolv::AddonCall") || o->inherits("kolv::BalancePage")) calls << o;
          for (QObject* child : o->children()) walk(child);
        };
        walk(screen.root()->window());
        return !calls.isEmpty() && std::all_of(calls.begin(), calls.end(), [](QObject* c) {
          return c->property("running").toInt() == 0;
        });
      };
      EXPECT_TRUE(waitUntil(answered, 30s)) << what;
      screen.frame();
      EXPECT_TRUE(screen.faults().isEmpty()) << what << ": " << screen.faults().join(" | ").toStdString();
      screen.shot(QStringLiteral("hostile-%1-%2").arg(QString(kind).mid(1)).arg(n));
      screen.key(Qt::Key_Escape);
      ASSERT_TRUE(waitUntil([&] { return !answered(); }, 10s)) << what;
    }
  }
  *world.model().api = sound;
}

}  // namespace
}  // namespace kolv::test
