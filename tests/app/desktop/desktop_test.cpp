// The application's end of kolv/vpn: the channel itself, the host's calls
// into the app, handed-over links, the window and tray calls, sharing and
// start at login, against a scripted host end.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QUrl>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "app/desktop/channel.h"
#include "app/desktop/desktop.h"
#include "app/link/vpn.h"
#include "harness.h"

namespace kolv {
namespace {

using test::await;
using test::waitUntil;
using End = Channel::End;

struct Call {
  QString method;
  QVariant argument;
};

// A host end that records what it is asked and answers from a script.
class FakeHost {
 public:
  FakeHost() {
    channel.setHandler(End::host, [this](QString method, QVariant argument) -> QCoro::Task<QVariant> {
      calls.push_back({method, argument});
      if (method == "takeLink") co_return links.empty() ? QVariant() : takeFirst();
      if (!answers.contains(method)) throw Channel::notImplemented();
      co_return answers.value(method);
    });
  }

  QVariant takeFirst() {
    QVariant v = links.front();
    links.erase(links.begin());
    return v;
  }

  Channel channel;
  std::vector<Call> calls;
  std::vector<QVariant> links;
  QVariantMap answers;
};

TEST(Channel, CarriesOnlyTheCodecsValues) {
  const struct {
    QVariant value;
    bool ok;
  } cases[] = {
      {QVariant(), true},
      {QVariant::fromValue(nullptr), true},
      {true, true},
      {QStringLiteral("text"), true},
      {QVariantMap{{"a", "b"}}, true},
      {QVariantMap{}, true},
      {QVariantMap{{"a", 1}}, false},
      {42, false},
      {QStringList{"a"}, false},
      {QByteArray("bytes"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Channel::isValue(c.value), c.ok) << c.value.typeName();
  }
  FakeHost host;
  host.answers["x"] = QVariant();
  try {
    await(host.channel.call(End::app, "x", 42));
    FAIL() << "a number went through";
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.message, "not a channel value");
  }
}

TEST(Channel, AnswersOnALaterTurnAndPassesFailuresOn) {
  FakeHost host;
  host.answers["ping"] = "pong";
  auto task = host.channel.call(End::app, "ping", "x");
  // Nothing runs at the other end before the caller returns to the loop.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(await(std::move(task)).toString(), "pong");
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].argument.toString(), "x");

  for (const auto& [method, text] :
       {std::pair{QStringLiteral("Ping"), QStringLiteral("not implemented")}}) {
    try {
      await(host.channel.call(End::app, method));
      FAIL();
    } catch (const ChannelError& e) {
      EXPECT_EQ(e.message, text);
    }
  }
  Channel lonely(QStringLiteral("test/lonely"));
  try {
    await(lonely.call(End::app, "ping"));
    FAIL();
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.message, "no handler");
  }
}

TEST(Channel, EitherEndMayCallTheOtherFromInsideAHandler) {
  Channel channel(QStringLiteral("test/both"));
  QStringList order;
  channel.setHandler(End::host, [&](QString method, QVariant) -> QCoro::Task<QVariant> {
    order << "host:" + method;
    if (method == "outer") {
      const QVariant inner = co_await channel.call(End::host, "inner");
      co_return "outer+" + inner.toString();
    }
    co_return QStringLiteral("leaf");
  });
  channel.setHandler(End::app, [&](QString method, QVariant) -> QCoro::Task<QVariant> {
    order << "app:" + method;
    const QVariant back = co_await channel.call(End::app, "leaf");
    co_return "inner+" + back.toString();
  });
  EXPECT_EQ(await(channel.call(End::app, "outer")).toString(), "outer+inner+leaf");
  EXPECT_EQ(order, (QStringList{"host:outer", "app:inner", "host:leaf"}));
}

TEST(Channel, ClosingFailsTheCallsStillWaiting) {
  auto channel = std::make_unique<Channel>(QStringLiteral("test/closing"));
  channel->setHandler(End::host, [](QString, QVariant) -> QCoro::Task<QVariant> { co_return true; });
  auto task = channel->call(End::app, "x");
  channel.reset();
  try {
    await(std::move(task));
    FAIL();
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.message, "the channel test/closing is closed");
  }
}

TEST(VpnOn, RunsTheLatestHandlerAndAnswersNullForOthers) {
  FakeHost host;
  QStringList seen;
  Vpn::on("menu", [&](QVariant) -> QCoro::Task<> {
    seen << "first";
    co_return;
  });
  Vpn::on("menu", [&](QVariant a) -> QCoro::Task<> {
    seen << "second:" + a.toString();
    co_return;
  });
  EXPECT_FALSE(await(host.channel.call(End::host, "menu", "x")).isValid());
  EXPECT_EQ(seen, QStringList{"second:x"});
  // A name without a handler, or a name differing in case, is answered null.
  EXPECT_FALSE(await(host.channel.call(End::host, "Menu")).isValid());
  EXPECT_FALSE(await(host.channel.call(End::host, "nothing", true)).isValid());
  EXPECT_EQ(seen.size(), 1);
}

TEST(VpnOn, ZoomedAndTrayReachTheirCallbacks) {
  FakeHost host;
  std::vector<bool> zoomed;
  Desktop::onZoomed([&](bool on) { zoomed.push_back(on); });
  for (const QVariant& argument :
       {QVariant(true), QVariant(false), QVariant(), QVariant(QStringLiteral("true"))}) {
    await(host.channel.call(End::host, "zoomed", argument));
  }
  EXPECT_EQ(zoomed, (std::vector<bool>{true, false, false, false}));

  QStringList words;
  Desktop::onTray([&](QString word) { words << word; });
  for (const char* word : {"toggle", "open", "quit"}) await(host.channel.call(End::host, "tray", word));
  EXPECT_EQ(words, (QStringList{"toggle", "open", "quit"}));
}

TEST(DesktopCalls, SendTheMethodsAndArgumentsOfTheHost) {
  FakeHost host;
  host.answers = {{"showWindow", QVariant()}, {"quit", QVariant()}, {"window", QVariant()}, {"tray", QVariant()}};
  await(Desktop::showWindow());
  await(Desktop::quit());
  await(Desktop::window("minimize"));
  await(Desktop::window("zoom"));
  await(Desktop::window("close"));
  EXPECT_FALSE(await(Desktop::zoomed()));  // a null answer is false
  host.answers["window"] = true;
  EXPECT_TRUE(await(Desktop::zoomed()));
  await(Desktop::tray("Отключить", "Подключено · 🇩🇪 Германия", "on"));

  const std::vector<std::pair<QString, QVariant>> expected = {
      {"showWindow", QVariant()}, {"quit", QVariant()},     {"window", "minimize"},
      {"window", "zoom"},         {"window", "close"},      {"window", "zoomed"},
      {"window", "zoomed"},
      {"tray", QVariantMap{{"state", "on"},
                           {"line", "Подключено · 🇩🇪 Германия"},
                           {"action", "Отключить"},
                           {"open", "Открыть KOLV"},
                           {"quit", "Выйти"}}},
  };
  ASSERT_EQ(host.calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(host.calls[i].method, expected[i].first) << i;
    EXPECT_EQ(host.calls[i].argument, expected[i].second) << i;
  }
}

TEST(DesktopCalls, FailuresReachTheCallerButTraysAreOnlyLogged) {
  {
    FakeHost host;  // serves nothing but takeLink
    try {
      await(Desktop::zoomed());
      FAIL();
    } catch (const ChannelError& e) {
      EXPECT_EQ(e.message, "not implemented");
    }
    EXPECT_NO_THROW(await(Desktop::tray("a", "b", "off")));
  }
  // No host at all.
  ASSERT_EQ(Channel::find(), nullptr);
  try {
    await(Desktop::showWindow());
    FAIL();
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.message, "the channel kolv/vpn is not open");
  }
}

TEST(VpnLinks, EachLinkArrivesOnceAndWaitsForItsListener) {
  FakeHost host;
  host.links = {QStringLiteral("kolv://login?grant=abc")};
  auto stream = Vpn::links();
  // Taken at once, held until someone listens.
  ASSERT_TRUE(waitUntil([&] { return !host.calls.empty(); }));
  QList<QUrl> got;
  QObject::connect(stream.get(), &LinkStream::link, [&](const QUrl& url) { got << url; });
  ASSERT_TRUE(waitUntil([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], QUrl("kolv://login?grant=abc"));

  // The host's "link" call makes the next take; text that is no URI and a
  // null answer add nothing.
  host.links = {QStringLiteral("kolv://paid"), QStringLiteral("http://[::1"), QVariant()};
  for (int i = 0; i < 4; ++i) await(host.channel.call(End::host, "link"));
  ASSERT_TRUE(waitUntil([&] { return got.size() == 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(got, (QList<QUrl>{QUrl("kolv://login?grant=abc"), QUrl("kolv://paid")}));
  EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(),
                          [](const Call& c) { return c.method == "takeLink"; }),
            5);
}

TEST(VpnShare, PutsTheTextOnTheClipboard) {
  EXPECT_TRUE(await(Vpn::share("Текст для друга")));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Текст для друга");
}

TEST(StartAtLogin, ExecValueIsEscapedForTheDesktopEntryFormat) {
  const struct {
    QString program;
    QString exec;
  } cases[] = {
      {"/opt/kolv/kolv", R"("/opt/kolv/kolv")"},
      {"/home/a b/kolv", R"("/home/a b/kolv")"},
      {R"(/x/"q"/kolv)", R"("/x/\\"q\\"/kolv")"},
      {"/x/$HOME/kolv", R"("/x/\\$HOME/kolv")"},
      {"/x/`id`/kolv", R"("/x/\\`id\\`/kolv")"},
      {R"(/x/back\slash/kolv)", R"("/x/back\\\\slash/kolv")"},
      {"/x/100%/kolv", R"("/x/100%%/kolv")"},
      {"/x/new\nline/kolv", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::execArgument(c.program), c.exec) << c.program.toStdString();
}

TEST(StartAtLogin, WritesReadsAndRemovesTheAutostartEntry) {
  const QString path = desktop::autostartPath();
  EXPECT_TRUE(path.startsWith(test::sandboxRoot()));
  EXPECT_FALSE(await(Desktop::startsAtLogin()));
  await(Desktop::setStartsAtLogin(true));
  EXPECT_TRUE(await(Desktop::startsAtLogin()));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  file.close();
  EXPECT_EQ(text, desktop::autostartEntry(QCoreApplication::applicationFilePath()));
  EXPECT_TRUE(text.contains("\nExec=\"" + QCoreApplication::applicationFilePath() + "\" --hidden\n"));

  // The desktop's own switch turns it off without removing the file.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Desktop Entry]\nType=Application\nExec=kolv --hidden\n" + QByteArray(off) + "\n");
    file.close();
    EXPECT_FALSE(await(Desktop::startsAtLogin())) << off;
  }
  await(Desktop::setStartsAtLogin(true));
  EXPECT_TRUE(await(Desktop::startsAtLogin()));
  await(Desktop::setStartsAtLogin(false));
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(await(Desktop::startsAtLogin()));
  EXPECT_NO_THROW(await(Desktop::setStartsAtLogin(false)));  // nothing to remove
}

TEST(StartAtLogin, AFolderThatCannotBeWrittenFailsTheCall) {
  const QString dir = QFileInfo(desktop::autostartPath()).path();
  QDir().mkpath(QFileInfo(dir).path());
  QDir(dir).removeRecursively();
  // A file where the folder should be.
  QFile blocker(dir);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_THROW(await(Desktop::setStartsAtLogin(true)), StartAtLoginError);
  EXPECT_FALSE(await(Desktop::startsAtLogin()));
  QFile::remove(dir);
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  if (lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StartAtLogin, UnderUmask000TheEntryIs0644InAFolderOnlyThePersonWrites) {
  const QString path = desktop::autostartPath();
  const QString dir = QFileInfo(path).path();
  QDir(dir).removeRecursively();
  const mode_t old = umask(0);
  await(Desktop::setStartsAtLogin(true));
  umask(old);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_TRUE(await(Desktop::startsAtLogin()));
  await(Desktop::setStartsAtLogin(false));
}

TEST(StartAtLogin, AnAutostartFolderOthersCanChangeIsNeitherReadNorWritten) {
  const QString path = desktop::autostartPath();
  const QString dir = QFileInfo(path).path();
  struct Case {
    const char* what;
    bool (*plant)(const QByteArray&);
  } cases[] = {
      {"writable by everyone", [](const QByteArray& d) { return chmod(d, 0777) == 0; }},
      {"another user's", [](const QByteArray& d) { return geteuid() == 0 && chown(d, 65534, 65534) == 0; }},
  };
  for (const Case& c : cases) {
    QDir(dir).removeRecursively();
    await(Desktop::setStartsAtLogin(true));
    if (!c.plant(QFile::encodeName(dir))) {
      std::printf("skipped \"%s\": it needs root to give the folder to uid 65534\n", c.what);
      continue;
    }
    // The entry is there, but in a folder another user could have rewritten it.
    EXPECT_FALSE(await(Desktop::startsAtLogin())) << c.what;
    EXPECT_THROW(await(Desktop::setStartsAtLogin(true)), StartAtLoginError) << c.what;
    EXPECT_THROW(await(Desktop::setStartsAtLogin(false)), StartAtLoginError) << c.what;
    EXPECT_TRUE(QFile::exists(path)) << c.what;
  }
  if (geteuid() == 0) chown(QFile::encodeName(dir), 0, 0);
  chmod(QFile::encodeName(dir), 0700);
  await(Desktop::setStartsAtLogin(false));
}

}  // namespace
}  // namespace kolv
