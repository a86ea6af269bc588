// Notifications as the desktop gets them, from the notification recorder on
// this test's own session bus: a service text's title and body both reach it
// as plain text, without control characters or bidirectional overrides, on
// desktops that read markup and on those that do not, and in the tray's
// fall-back.
#include "app/service/notices.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <vector>

#include "harness.h"

using kolv::Notices;
using kolv::test::await;
using kolv::test::waitUntil;

namespace {

// A title and a body as a hostile message would send them.
const QString kTitle = QStringLiteral("<b>Акция</b> & \u202Egnp.exe\u202C\x01\nвторая строка\t!");
const QString kBody = QStringLiteral("Текст\u2066 <a href=\"https://x.example\">ссылка</a>\x1b[31m\r\nдальше\u0085");

struct Shown {
  QString title;
  QString body;
};

const Shown kPlain{"<b>Акция</b> & gnp.exe вторая строка !",
                   "Текст <a href=\"https://x.example\">ссылка</a>[31m\nдальше"};
const Shown kMarkup{"&lt;b&gt;Акция&lt;/b&gt; &amp; gnp.exe вторая строка !",
                    "Текст &lt;a href=\"https://x.example\"&gt;ссылка&lt;/a&gt;[31m\nдальше"};

class Recorder {
 public:
  explicit Recorder(bool markup) {
    process_.setProgram(KOLV_NOTICE_RECORDER);
    if (markup) process_.setArguments({"--markup"});
    process_.start();
    EXPECT_TRUE(waitUntil([&] { return !notified("ready").isEmpty(); }));
  }
  ~Recorder() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill(), process_.waitForFinished();
  }
  void click(int id) { process_.write(QStringLiteral("click %1\n").arg(id).toUtf8()); }
  QList<QJsonObject> notified(const QString& event) {
    buffer_ += process_.readAllStandardOutput();
    QList<QJsonObject> out;
    for (const QByteArray& l : buffer_.split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(l).object();
      if (o.value("event") == event) out << o;
    }
    return out;
  }

 private:
  QProcess process_;
  QByteArray buffer_;
};

TEST(Notices, TitleAndBodyAreCleanedAndEscapedAlike) {
  const struct {
    bool markup;
    const Shown& expected;
  } cases[] = {{false, kPlain}, {true, kMarkup}};
  for (const auto& c : cases) {
    EXPECT_EQ(Notices::shown(kTitle, c.markup, true), c.expected.title) << c.markup;
    EXPECT_EQ(Notices::shown(kBody, c.markup, false), c.expected.body) << c.markup;

    Notices::reset();
    Recorder recorder(c.markup);
    ASSERT_TRUE(await(Notices::init()));
    ASSERT_TRUE(await(Notices::show(1000, kTitle, kBody, "m:1")));
    ASSERT_TRUE(waitUntil([&] { return recorder.notified("notify").size() == 1; }));
    const QJsonObject got = recorder.notified("notify").first();
    EXPECT_EQ(got.value("title").toString(), c.expected.title) << c.markup;
    EXPECT_EQ(got.value("body").toString(), c.expected.body) << c.markup;
  }
}

// A title of millions of letters and a body of one letter with millions of
// marks reach the desktop as much as a popup shows.
TEST(Notices, AreBoundedBeforeTheyReachTheDesktop) {
  const QString mark = QString(QChar(0x0301));
  const QString title = QString(7'000'000, u'T');
  const QString body = u'e' + mark.repeated(2'000'000) + QString(5'000, u'x');
  const QString shownTitle = QString(Notices::kTitleMax - 1, u'T') + u'…';
  const QString shownBody = u'e' + mark.repeated(4) + QString(Notices::kBodyMax - 6, u'x') + u'…';
  EXPECT_EQ(Notices::shown(title, false, true), shownTitle);
  EXPECT_EQ(Notices::shown(body, true, false), shownBody);
  // A text with markup is bounded before it is escaped, and never in the
  // middle of its characters.
  EXPECT_EQ(Notices::shown(QString(300, u'<'), true, true),
            QStringLiteral("&lt;").repeated(Notices::kTitleMax - 1) + u'…');

  Notices::reset();
  Recorder recorder(false);
  ASSERT_TRUE(await(Notices::init()));
  ASSERT_TRUE(await(Notices::show(1000, title, body, "m:1")));
  ASSERT_TRUE(waitUntil([&] { return recorder.notified("notify").size() == 1; }));
  const QJsonObject got = recorder.notified("notify").first();
  EXPECT_EQ(got.value("title").toString(), shownTitle);
  EXPECT_EQ(got.value("body").toString(), shownBody);
  Notices::reset();
}

TEST(Notices, TheTraysFallBackGetsThemCleanedToo) {
  Notices::reset();  // no notification service on this bus now
  QStringList got;
  Notices::setTrayMessage([&](QString title, QString body, QString) {
    got << title << body;
    return true;
  });
  ASSERT_TRUE(await(Notices::init()));
  ASSERT_TRUE(await(Notices::show(1000, kTitle, kBody, "m:1")));
  EXPECT_EQ(got, (QStringList{kPlain.title, kPlain.body}));
  Notices::reset();
}

QStringList g_lines;
QtMessageHandler g_next = nullptr;

void keepLine(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  g_lines << text;
  if (g_next) g_next(type, context, text);
}

// Without a notification service and without a tray: the start's failure is
// written once, and every later show fails without writing it again.
TEST(Notices, NoServiceIsToldOnceAndEveryShowFails) {
  Notices::reset();
  g_lines.clear();
  g_next = qInstallMessageHandler(keepLine);
  EXPECT_FALSE(await(Notices::init()));
  EXPECT_FALSE(await(Notices::show(1000, "Новость", "Текст", "m:1")));
  EXPECT_FALSE(await(Notices::show(1001, "Ещё", "Текст", "m:2")));
  qInstallMessageHandler(g_next);
  const QStringList told = g_lines.filter("notices: no notifications here (");
  EXPECT_EQ(told.size(), 1) << g_lines.join('\n').toStdString();
  EXPECT_FALSE(Notices::ready());
  Notices::reset();
}

// The start's init with taps, whether a show's own init (without taps) ended
// before it began or while it waited for the service: a tap reaches onTap,
// once, also when two inits with taps ran.
TEST(Notices, TapsArriveHoweverTheInitsMeet) {
  struct Case {
    const char* what;
    bool together;  // the start's init begins while the show's waits
    int startInits;
  } cases[] = {
      {"a show's init ended first", false, 1},
      {"a show's init ended while the start's waited", true, 1},
      {"two inits with taps", true, 2},
  };
  for (const Case& c : cases) {
    Notices::reset();
    Recorder recorder(false);
    QStringList taps;
    Notices::onTap = [&](QString payload) { taps << payload; };
    QCoro::Task<bool> showing = Notices::show(1000, "Новость", "Текст", "m:7");
    if (!c.together) {
      ASSERT_TRUE(await(std::move(showing))) << c.what;
    }
    std::vector<QCoro::Task<bool>> inits;
    for (int i = 0; i < c.startInits; ++i) inits.push_back(Notices::init());
    if (c.together) {
      ASSERT_TRUE(await(std::move(showing))) << c.what;
    }
    for (QCoro::Task<bool>& init : inits) ASSERT_TRUE(await(std::move(init))) << c.what;

    ASSERT_TRUE(waitUntil([&] { return recorder.notified("notify").size() == 1; })) << c.what;
    recorder.click(recorder.notified("notify").first().value("id").toInt());
    EXPECT_TRUE(waitUntil([&] { return !taps.isEmpty(); }, std::chrono::seconds(5))) << c.what;
    // A second delivery would come right behind the first over the bus.
    await(Notices::show(1001, "Ещё", "Текст", "m:8"));
    EXPECT_EQ(taps, QStringList{"m:7"}) << c.what;
  }
  Notices::reset();
}

}  // namespace
