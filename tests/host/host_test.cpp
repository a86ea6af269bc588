// The host in this process: its rules as tables, then the real window, tray
// and channel driven through the application's own calls, and a real second
// kolv handing its link over.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTemporaryDir>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include <optional>
#include <thread>
#include <vector>

#include "app/desktop/desktop.h"
#include "app/link/vpn.h"
#include "host/args.h"
#include "host/frame.h"
#include "host/host.h"
#include "host/instance.h"
#include "host/tray.h"
#include "host_testing.h"

namespace kolv::host {
namespace {

using test::waitUntil;

template <typename T>
T await(QCoro::Task<T>&& task) {
  std::optional<T> out;
  std::exception_ptr error;
  auto run = [](QCoro::Task<T> t, std::optional<T>* out, std::exception_ptr* error) -> QCoro::Task<> {
    try {
      *out = co_await std::move(t);
    } catch (...) {
      *error = std::current_exception();
    }
  };
  auto done = run(std::move(task), &out, &error);
  EXPECT_TRUE(waitUntil([&] { return done.isReady(); }));
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

void await(QCoro::Task<>&& task) {
  auto wrap = [](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  await(wrap(std::move(task)));
}

TEST(Arguments, OptionsAreExactWordsAndTheLastLinkWins) {
  const struct {
    QStringList args;
    StartOptions options;
  } cases[] = {
      {{}, {}},
      {{"--hidden", "kolv://login?grant=1", "kolv://paid"}, {"kolv://paid", true, false}},
      {{"kolv://"}, {"kolv://", false, false}},
      {{"--updated", "--hidden"}, {"", true, true}},
      {{"--Hidden", "--hidden=1", "--hidden ", "--updat", "-hidden", "KOLV://x", "kolv:/x"}, {}},
      {{"x", "kolv://a", ""}, {"kolv://a", false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(startOptions(c.args), c.options) << c.args.join(' ');

  const char* argv[] = {"kolv", "--hidden", "kolv://\xff", "kolv://ок", nullptr};
  EXPECT_EQ(argumentList(4, argv), (QStringList{"--hidden", "", "kolv://ок"}));
}

TEST(Tooltip, IsCutTo127UnitsOnACharacterBoundary) {
  const QString flag = QString::fromUtf8("🇩🇪");  // four UTF-16 units, one character
  const struct {
    QString line;
    QString tip;
  } cases[] = {
      {"", "KOLV · "},
      {"Подключено", "KOLV · Подключено"},
      {QString(200, 'a'), "KOLV · " + QString(120, 'a')},
      {QString(120, 'a'), "KOLV · " + QString(120, 'a')},
      // A flag across the limit goes whole.
      {QString(118, 'a') + flag, "KOLV · " + QString(118, 'a')},
      {QString(116, 'a') + flag + "b", "KOLV · " + QString(116, 'a') + flag},
      // So does a surrogate pair.
      {QString(119, 'a') + QString::fromUtf8("😀"), "KOLV · " + QString(119, 'a')},
  };
  for (const auto& c : cases) {
    const QString tip = trayTooltip(c.line);
    EXPECT_EQ(tip, c.tip) << c.line.size();
    EXPECT_LE(tip.size(), 127);
  }
}

TEST(Geometry, CentredInTheWorkAreaAndCapped) {
  const struct {
    QRect work;
    QRect window;
  } cases[] = {
      {{0, 0, 1920, 1080}, {432, 170, 1056, 740}},
      {{0, 32, 1920, 1048}, {432, 186, 1056, 740}},
      {{1920, 0, 1280, 1024}, {2032, 142, 1056, 740}},
      {{0, 0, 1000, 700}, {0, 0, 1000, 700}},
      {{0, 0, 1057, 741}, {0, 0, 1056, 740}},
  };
  for (const auto& c : cases) EXPECT_EQ(centred(kWindowSize, c.work), c.window) << c.work.width();
}

TEST(Geometry, FrameZonesOfThePointer) {
  const QSizeF size(1056, 740);
  using Z = FrameZone;
  const struct {
    QPointF at;
    bool maximised;
    qreal border;
    Z zone;
  } cases[] = {
      {{10, 3}, false, 8, Z::topLeft},       {{400, 3}, false, 8, Z::top},
      {{400, 20}, false, 8, Z::caption},     {{1056 - 100, 20}, false, 8, Z::client},
      {{400, 40}, false, 8, Z::client},      {{1050, 3}, false, 8, Z::topRight},
      {{400, 3}, true, 8, Z::caption},       {{10, 3}, true, 8, Z::caption},
      {{1056 - 139, 31}, true, 8, Z::caption}, {{1056 - 138, 31}, true, 8, Z::client},
      {{400, 32}, true, 8, Z::client},       {{2, 300}, false, 6, Z::left},
      {{1054, 300}, false, 6, Z::right},     {{400, 738}, false, 6, Z::bottom},
      {{3, 736}, false, 6, Z::bottomLeft},   {{1055, 739}, false, 6, Z::bottomRight},
      {{2, 20}, false, 6, Z::left},          {{2, 300}, true, 6, Z::client},
      {{-1, 20}, false, 6, Z::client},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameZone(c.at, size, c.maximised, c.border), c.zone)
        << c.at.x() << "," << c.at.y() << (c.maximised ? " maximised" : "");
  }
}

TEST(Instance, RecordCarriesTheTagAndTheLength) {
  EXPECT_EQ(handoverRecord(""), QByteArray("KOLV\0\0\0\0", 8));
  EXPECT_EQ(handoverRecord("kolv://a"), QByteArray("KOLV\0\0\0\x08kolv://a", 16));
}

// Without a runtime folder the endpoint lies in the shared temporary
// folder, where another user may plant a socket or a lock under our name:
// that is noticed, and a name in the person's own cache is used.
TEST(Instance, APlantedSocketOrLockInTheSharedFolderGivesAPrivateName) {
  QTemporaryDir tmp, home;
  ASSERT_TRUE(tmp.isValid() && home.isValid());
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR"), tmpdir = qgetenv("TMPDIR"),
                   cache = qgetenv("XDG_CACHE_HOME");
  qunsetenv("XDG_RUNTIME_DIR");
  qputenv("TMPDIR", tmp.path().toUtf8());
  qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
  ASSERT_EQ(chmod(QFile::encodeName(tmp.path()), 01777), 0);
  const QString shared = tmp.filePath(QStringLiteral("KOLV.app-%1").arg(getuid()));
  const QString own = home.filePath("cache/kolv/KOLV.app");

  auto socketAt = [](const QString& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, QFile::encodeName(path).constData(), sizeof a.sun_path - 1);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0;
    return ok ? fd : -1;
  };
  auto giveAway = [](const QString& path) {
    return geteuid() == 0 && lchown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
  };
  struct Case {
    const char* what;
    std::function<bool(int*)> plant;  // false: cannot be made here
    QString expected;
  } cases[] = {
      {"nothing there", [](int*) { return true; }, shared},
      {"another user's listening socket",
       [&](int* fd) { return (*fd = socketAt(shared)) >= 0 && giveAway(shared); }, own},
      {"another user's lock",
       [&](int*) {
         QFile lock(shared + ".lock");
         return lock.open(QIODevice::WriteOnly) && giveAway(shared + ".lock");
       },
       own},
      {"a folder in the socket's place", [&](int*) { return QDir().mkdir(shared); }, own},
      {"a link in the lock's place",
       [&](int*) { return QFile::link(tmp.filePath("elsewhere"), shared + ".lock"); }, own},
  };
  for (const Case& c : cases) {
    int fd = -1;
    if (!c.plant(&fd)) {
      std::printf("skipped \"%s\": it needs root to plant an entry of uid 65534\n", c.what);
    } else {
      EXPECT_EQ(instancePath(), c.expected) << c.what;
      // The name works: the first claim listens, the next is a second start.
      const Claim first = claimInstance(instancePath(), {});
      EXPECT_GE(first.listener, 0) << c.what;
      {
        InstanceServer server(first.listener);
        const Claim second = claimInstance(instancePath(), {}, std::chrono::milliseconds(300));
        EXPECT_TRUE(second.second || second.listener < 0) << c.what;
      }
    }
    if (fd >= 0) close(fd);
    for (const QString& p : {shared, shared + ".lock", own, own + ".lock"}) {
      QFile::remove(p);
      QDir().rmdir(p);
    }
  }
  struct stat st {};
  ASSERT_EQ(lstat(QFile::encodeName(home.filePath("cache/kolv")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  qputenv("XDG_RUNTIME_DIR", runtime);
  if (tmpdir.isEmpty()) qunsetenv("TMPDIR"); else qputenv("TMPDIR", tmpdir);
  if (cache.isEmpty()) qunsetenv("XDG_CACHE_HOME"); else qputenv("XDG_CACHE_HOME", cache);
}

// A runtime folder deep in a temporary tree, past what a socket address
// holds: the endpoint still works there, and a second start hands its link
// over instead of running beside the first.
TEST(Instance, ARuntimeFolderDeeperThanAnAddressHoldsStillMakesOneInstance) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  QString deep = tmp.path();
  while (deep.size() <= int(sizeof(sockaddr_un{}.sun_path))) deep += "/nested-temporary-folder";
  ASSERT_TRUE(QDir().mkpath(deep));
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", deep.toUtf8());
  EXPECT_EQ(instancePath(), deep + "/KOLV.app");
  const Claim first = claimInstance(instancePath(), {});
  ASSERT_GE(first.listener, 0);
  {
    InstanceServer server(first.listener);
    QByteArray got;
    QObject::connect(&server, &InstanceServer::handedOver, [&](const QByteArray& link) { got = link; });
    const Claim second = claimInstance(instancePath(), "kolv://deep", std::chrono::milliseconds(3000));
    EXPECT_TRUE(second.second);
    EXPECT_LT(second.listener, 0);
    EXPECT_TRUE(waitUntil([&] { return got == "kolv://deep"; }));
  }
  qputenv("XDG_RUNTIME_DIR", runtime);
}

// A listener that takes no one: its backlog is full. A later start dials
// without waiting on it and, at the limit, gives up as a second start, the
// way it does with a first instance that does not answer.
TEST(Instance, AnEndpointWhoseBacklogIsFullIsAFirstInstanceThatDoesNotAnswer) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QByteArray path = QFile::encodeName(tmp.filePath("KOLV.app"));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.constData(), sizeof a.sun_path - 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> waiting;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  // A blocking dial would wait here for as long as the listener lives.
  const Claim claim = claimInstance(tmp.filePath("KOLV.app"), "kolv://busy", std::chrono::milliseconds(200));
  EXPECT_TRUE(claim.second);
  EXPECT_LT(claim.listener, 0);
  for (const int fd : waiting) close(fd);
  close(listener);
}

// Runs body in a child of uid 65534 and gives its exit code; -1 when it
// could not be run so.
int asNobody(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // never outlives a test that went wrong
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(body());
  }
  if (pid < 0) return -1;
  int status = 0;
  // The event loop runs meanwhile: the first instance answers in it.
  if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, std::chrono::seconds(40))) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) != 100 ? WEXITSTATUS(status) : -1;
}

sockaddr_un addressAt(const QByteArray& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.constData(), sizeof a.sun_path - 1);
  return a;
}

// The peer's uid decides at both ends: a start of another user hands the
// first instance nothing, and an endpoint of another user at the person's
// path is told nothing.
TEST(Instance, AnotherUsersPeerGetsNoRecordAndHandsOverNone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as uid 65534";
  // In /tmp, which every user may enter, whatever TMPDIR says.
  QTemporaryDir tmp(QStringLiteral("/tmp/kolv-instance-XXXXXX"));
  ASSERT_TRUE(tmp.isValid());
  ASSERT_EQ(chmod(QFile::encodeName(tmp.path()), 0777), 0);
  const QByteArray record = handoverRecord("kolv://other");

  // Another user's start at the first instance.
  {
    const QString path = tmp.filePath("first");
    const Claim first = claimInstance(path, {});
    ASSERT_GE(first.listener, 0);
    ASSERT_EQ(chmod(QFile::encodeName(path), 0666), 0);
    InstanceServer server(first.listener);
    QList<QByteArray> got;
    QObject::connect(&server, &InstanceServer::handedOver, [&](const QByteArray& link) { got << link; });
    const sockaddr_un a = addressAt(QFile::encodeName(path));
    // 0: the instance closed on it without an answer; 1: it answered.
    const int code = asNobody([&] {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 2;
      if (send(fd, record.constData(), size_t(record.size()), MSG_NOSIGNAL) != record.size()) return 0;
      char answer;
      return recv(fd, &answer, 1, 0) > 0 ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    // The person's own start, after it, is taken: the first one was seen.
    const Claim second = claimInstance(path, "kolv://mine");
    EXPECT_TRUE(second.second);
    EXPECT_TRUE(waitUntil([&] { return !got.isEmpty(); }));
    EXPECT_EQ(got, QList<QByteArray>{"kolv://mine"});
  }

  // Another user's endpoint at the path.
  {
    const QByteArray path = QFile::encodeName(tmp.filePath("planted"));
    const sockaddr_un a = addressAt(path);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // 0: the start connected and sent nothing; 1: it sent bytes.
    auto listening = [&] {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return 3;
      if (write(ready[1], "x", 1) != 1) return 3;
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return 3;
      char byte;
      return recv(c, &byte, 1, 0) > 0 ? 1 : 0;
    };
    std::optional<Claim> claim;
    std::thread start([&] {
      char byte;
      if (read(ready[0], &byte, 1) == 1) claim = claimInstance(QFile::decodeName(path), "kolv://secret");
    });
    const int code = asNobody(listening);
    close(ready[1]);
    start.join();
    close(ready[0]);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(claim);
    // Not handed over, and not a first instance at a path it cannot hold.
    EXPECT_FALSE(claim->second);
    EXPECT_LT(claim->listener, 0);
  }
}

// An empty page: these tests are about the host, not the screens.
bool plainRoot(QQmlEngine& engine, QQuickWindow& window, const QStringList&) {
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nRectangle { anchors.fill: parent; color: \"#F5F5F7\" }\n", QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) return false;
  root->setParent(window.contentItem());
  root->setParentItem(window.contentItem());
  return true;
}

// The real host of this process, started hidden, with the app's calls.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wm.ready());
    // Before the host: Qt decides once whether the desktop has a tray.
    if (withTray) {
      watcher = std::make_unique<test::TrayWatcher>();
      ASSERT_TRUE(watcher->ready());
    }
    host = std::make_unique<Host>(StartOptions{"kolv://first", true, false}, QStringList{}, plainRoot);
    ASSERT_TRUE(host->start());
    Desktop::onZoomed([this](bool on) { zoomed.push_back(on); });
  }
  void TearDown() override { host.reset(); }

  bool withTray = false;
  test::WindowManager wm;
  std::unique_ptr<test::TrayWatcher> watcher;
  std::unique_ptr<Host> host;
  std::vector<bool> zoomed;
};

// What the window manager has made of a window, as it set WM_STATE and
// _NET_WM_STATE on it. Qt's own states run ahead of the manager: they change
// at the request and again when the manager's word arrives, so a step taken
// before that word can meet a report of the step before it.
bool managerSays(const QWindow& w, bool iconic, std::optional<bool> maximised = std::nullopt) {
  const QString s =
      test::tool("xprop", {"-id", QString::number(w.winId()), "WM_STATE", "_NET_WM_STATE"});
  if (!s.contains(iconic ? "window state: Iconic" : "window state: Normal")) return false;
  return !maximised || s.contains("_NET_WM_STATE_MAXIMIZED_VERT") == *maximised;
}

TEST_F(HostTest, AnswersTheApplicationsCallsAsTheChannelSays) {
  Channel& channel = host->channel();
  auto ask = [&](const QString& method, const QVariant& argument = {}) {
    return await(channel.call(Channel::End::app, method, argument));
  };
  EXPECT_EQ(ask("takeLink"), QVariant("kolv://first"));
  EXPECT_FALSE(ask("takeLink").isValid());

  for (const char* other : {"loginItem", "TakeLink", "Window", "start"}) {
    try {
      ask(other);
      ADD_FAILURE() << other;
    } catch (const ChannelError& e) {
      EXPECT_EQ(e.message, "not implemented") << other;
    }
  }
  // Wrong argument types change nothing.
  EXPECT_FALSE(ask("tray", "on").isValid());
  EXPECT_FALSE(host->tray().shown());
  EXPECT_FALSE(ask("window", QVariantMap{{"a", "b"}}).isValid());
  EXPECT_FALSE(ask("window", "maximize").isValid());
  // Hidden, and with no tray on this desktop that means minimised.
  EXPECT_TRUE(host->window().minimised());
  EXPECT_EQ(ask("window", "zoomed"), QVariant(false));

  const HostWindow& w = host->window();
  auto zoomedText = [&] {
    std::string t;
    for (bool z : zoomed) t += z ? "1" : "0";
    return t;
  };
  ask("showWindow");
  ASSERT_TRUE(waitUntil([&] { return w.isExposed() && managerSays(w, false, false); }));
  EXPECT_EQ(w.geometry(), QRect(432, 170, 1056, 740));
  EXPECT_EQ(w.title(), "KOLV");

  ask("window", "zoom");
  ASSERT_TRUE(waitUntil([&] { return zoomed == std::vector<bool>{true} && managerSays(w, false, true); }));
  EXPECT_EQ(ask("window", "zoomed"), QVariant(true));
  // Minimised from maximised: still maximised under it, not zoomed, and no report.
  ask("window", "minimize");
  ASSERT_TRUE(waitUntil([&] { return w.minimised() && managerSays(w, true, true); }));
  EXPECT_EQ(ask("window", "zoomed"), QVariant(false));
  EXPECT_EQ(zoomedText(), "1");
  // Back maximised. On the way the manager rewrites its state and may pass
  // through a word without the maximised flags, which is reported as it
  // comes; the application ends with the window's own state.
  ask("showWindow");
  ASSERT_TRUE(waitUntil([&] {
    return !w.minimised() && w.maximised() && managerSays(w, false, true) && zoomed.back();
  })) << zoomedText();
  ask("window", "zoom");
  ASSERT_TRUE(waitUntil([&] { return !zoomed.back() && managerSays(w, false, false); }))
      << zoomedText() << " " << int(w.windowStates());
  // Only changes are reported.
  for (size_t i = 1; i < zoomed.size(); ++i) EXPECT_NE(zoomed[i], zoomed[i - 1]) << zoomedText();

  // No tray icon yet: close minimises, so the window can be found again.
  ask("window", "close");
  ASSERT_TRUE(waitUntil([&] { return w.minimised() && managerSays(w, true); }));
  EXPECT_TRUE(w.isVisible());
}

TEST_F(HostTest, QuitAnswersFirstThenEnds) {
  QStringList order;
  QObject::connect(host.get(), &Host::quit, [&] { order << "quit"; });
  auto wrap = [](QStringList* order) -> QCoro::Task<bool> {
    co_await Desktop::quit();
    *order << "answered";
    co_return true;
  };
  EXPECT_TRUE(await(wrap(&order)));
  ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (QStringList{"answered", "quit"}));
}

TEST_F(HostTest, ALinkFromASecondStartArrivesOnce) {
  auto links = Vpn::links();
  QList<QUrl> got;
  QObject::connect(links.get(), &LinkStream::link, [&](const QUrl& url) { got << url; });
  ASSERT_TRUE(waitUntil([&] { return got.size() == 1; }));  // the command line's link

  const int listener = claimInstance(instancePath(), {}).listener;
  ASSERT_GE(listener, 0);
  InstanceServer server(listener);
  QObject::connect(&server, &InstanceServer::handedOver, host.get(), &Host::handOver);

  QProcess second;
  QElapsedTimer clock;
  clock.start();
  second.start(KOLV_PROGRAM, {"--hidden", "kolv://login?grant=abc"});
  ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, std::chrono::seconds(5)));
  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  ASSERT_TRUE(waitUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got[1], QUrl("kolv://login?grant=abc"));
  // The hand-over shows the hidden window.
  EXPECT_TRUE(waitUntil([&] { return host->window().isExposed(); }));

  // An empty record shows the window and leaves links alone.
  second.start(KOLV_PROGRAM, {});
  ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }));
  EXPECT_EQ(second.exitCode(), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(got.size(), 2);
  EXPECT_FALSE(await(host->channel().call(Channel::End::app, "takeLink")).isValid());
}

// Reads and clicks the tray icon over the session bus, as a desktop does.
class TrayReader {
 public:
  explicit TrayReader(const QString& item)
      : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tray-reader")) {
    const int slash = item.indexOf('/');
    service_ = item.left(slash);
    path_ = item.mid(slash);
  }
  ~TrayReader() { QDBusConnection::disconnectFromBus("tray-reader"); }

  QDBusMessage ask(QDBusMessage message) {
    QDBusPendingCallWatcher watcher(bus_.asyncCall(message));
    EXPECT_TRUE(waitUntil([&] { return watcher.isFinished(); }));
    return watcher.reply();
  }
  QVariant property(const QString& name) {
    auto m = QDBusMessage::createMethodCall(service_, path_, "org.freedesktop.DBus.Properties", "Get");
    m << "org.kde.StatusNotifierItem" << name;
    const QDBusMessage reply = ask(m);
    return reply.arguments().value(0).value<QDBusVariant>().variant();
  }
  QString tooltip() {
    const QDBusArgument arg = property("ToolTip").value<QDBusArgument>();
    QString icon, title, text;
    arg.beginStructure();
    arg >> icon;
    arg.beginArray();
    while (!arg.atEnd()) {
      arg.beginStructure();
      int w, h;
      QByteArray bytes;
      arg >> w >> h >> bytes;
      arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    return title + "|" + text;
  }
  // The colour at the centre of the largest picture.
  QColor iconCentre() {
    const QDBusArgument arg = property("IconPixmap").value<QDBusArgument>();
    QImage best;
    arg.beginArray();
    while (!arg.atEnd()) {
      arg.beginStructure();
      int w, h;
      QByteArray bytes;
      arg >> w >> h >> bytes;
      arg.endStructure();
      if (w > best.width() && bytes.size() == w * h * 4) {
        // ARGB32, most significant byte first.
        best = QImage(w, h, QImage::Format_ARGB32);
        for (int i = 0; i < w * h; ++i) {
          const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + 4 * i;
          best.setPixel(i % w, i / w, qRgba(p[1], p[2], p[3], p[0]));
        }
      }
    }
    arg.endArray();
    return best.isNull() ? QColor() : best.pixelColor(best.width() / 2, best.height() / 2);
  }
  struct Item {
    int id;
    QString label;
    bool enabled;
    bool separator;
  };
  std::vector<Item> menu() {
    const QDBusObjectPath menuPath = property("Menu").value<QDBusObjectPath>();
    menuPath_ = menuPath.path();
    auto m = QDBusMessage::createMethodCall(service_, menuPath_, "com.canonical.dbusmenu", "GetLayout");
    m << 0 << -1 << QStringList{};
    const QDBusMessage reply = ask(m);
    std::vector<Item> items;
    for (const auto& [id, cp] : test::trayMenuEntries(reply.arguments().value(1)))
      if (cp.value("visible", true).toBool())
        items.push_back({id, cp.value("label").toString(), cp.value("enabled", true).toBool(),
                         cp.value("type").toString() == "separator"});
    return items;
  }
  void click(int id) {
    auto m = QDBusMessage::createMethodCall(service_, menuPath_, "com.canonical.dbusmenu", "Event");
    m << id << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    ask(m);
  }
  void activate() {
    auto m = QDBusMessage::createMethodCall(service_, path_, "org.kde.StatusNotifierItem", "Activate");
    m << 10 << 10;
    ask(m);
  }

 private:
  QDBusConnection bus_;
  QString service_, path_, menuPath_;
};

class TrayTest : public HostTest {
 protected:
  TrayTest() { withTray = true; }
};

TEST_F(TrayTest, ShowsTheAppsStateAndSendsTheMenusCommands) {
  test::TrayWatcher& watcher = *this->watcher;
  QStringList words;
  Desktop::onTray([&](QString word) { words << word; });

  await(Desktop::tray("Подключить", "Не подключено · 🇩🇪 Германия & Ко", "off"));
  ASSERT_TRUE(waitUntil([&] { return !watcher.items().isEmpty(); }));
  ASSERT_TRUE(Tray::available());
  TrayReader reader(watcher.items().first());
  EXPECT_EQ(reader.tooltip(), "KOLV · Не подключено · 🇩🇪 Германия & Ко|");
  const QColor grey = reader.iconCentre();
  EXPECT_EQ(grey.saturation(), 0);

  const auto items = reader.menu();
  ASSERT_EQ(items.size(), 6u);
  const std::vector<std::pair<QString, bool>> shown = {
      {"Не подключено · 🇩🇪 Германия & Ко", false}, {"", true}, {"Подключить", true},
      {"Открыть KOLV", true},                    {"", true}, {"Выйти", true}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].separator, i == 1 || i == 4) << i;
    if (!items[i].separator) {
      EXPECT_EQ(QString(items[i].label).remove('_'), shown[i].first.mid(0).remove('_')) << i;
      EXPECT_EQ(items[i].enabled, shown[i].second) << i;
    }
  }
  // The greyed line does nothing; each command goes to the app.
  for (const int i : {0, 2, 3, 5}) reader.click(items[size_t(i)].id);
  ASSERT_TRUE(waitUntil([&] { return words.size() == 3; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(words, (QStringList{"toggle", "open", "quit"}));

  // On: the colour icon; a long line is cut for the tip.
  await(Desktop::tray("Отключить", QString(200, u'ж'), "on"));
  ASSERT_TRUE(waitUntil([&] { return reader.iconCentre() != grey; }));
  EXPECT_GT(reader.iconCentre().saturation(), 100);
  EXPECT_EQ(reader.tooltip(), "KOLV · " + QString(120, u'ж') + "|");
  EXPECT_EQ(reader.menu()[2].label.remove('_'), "Отключить");

  // "busy" is grey again; a click on the icon shows the hidden window.
  await(Desktop::tray("Отменить", "Подключение…", "busy"));
  ASSERT_TRUE(waitUntil([&] { return reader.iconCentre() == grey; }));
  EXPECT_FALSE(host->window().isVisible());
  reader.activate();
  ASSERT_TRUE(waitUntil([&] { return host->window().isExposed(); }));

  // With an icon, close hides the window; the program stays.
  await(Desktop::window("close"));
  ASSERT_TRUE(waitUntil([&] { return !host->window().isVisible(); }));
  EXPECT_TRUE(host->tray().shown());
}

}  // namespace
}  // namespace kolv::host

namespace kolv::host {
namespace {

// The caption bar over a page of the theme, as the root screen lays it.
bool barRoot(QQmlEngine& engine, QQuickWindow& window, const QStringList&) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData(R"(import QtQuick
import Kolv
Rectangle {
    anchors.fill: parent
    color: Theme.surface
    function setDark(on) { Appearance.dark = on }
    WindowBar { anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top }
}
)", QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) {
    ADD_FAILURE() << component.errorString();
    return false;
  }
  root->setParent(window.contentItem());
  root->setParentItem(window.contentItem());
  return true;
}

QQuickItem* button(QQuickWindow& window, const char* name) {
  return window.contentItem()->findChild<QQuickItem*>(QLatin1String(name));
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wm.ready());
    host = std::make_unique<Host>(StartOptions{}, QStringList{}, barRoot);
    ASSERT_TRUE(host->start());
    ASSERT_TRUE(waitUntil([&] { return host->window().isExposed(); }));
    id = test::tool("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^KOLV$"}).split('\n').last();
    ASSERT_FALSE(id.isEmpty());
  }
  // A real pointer at a point of the window.
  void pointer(const QStringList& actions, int x, int y) {
    test::tool("xdotool", QStringList{"mousemove", "--window", id, QString::number(x), QString::number(y)} + actions);
  }
  QString accessibleName(const char* name) {
    QQuickItem* item = button(host->window(), name);
    return item ? item->property("Accessible.name").toString() : QString();
  }

  test::WindowManager wm;
  std::unique_ptr<Host> host;
  QString id;
};

TEST_F(WindowTest, TheStripMovesAndMaximisesAndTheButtonsFollow) {
  HostWindow& w = host->window();
  QQuickItem* zoom = button(w, "zoom");
  ASSERT_NE(zoom, nullptr);
  EXPECT_EQ(zoom->width(), 46);
  EXPECT_EQ(zoom->height(), 32);
  EXPECT_EQ(zoom->mapToScene(QPointF(0, 0)).x(), w.width() - 92);
  auto glyphIsRestore = [&] { return zoom->property("glyph").toList().size() == 2; };
  EXPECT_FALSE(glyphIsRestore());

  // A drag on the strip moves the window.
  ASSERT_TRUE(waitUntil([&] { return w.position() == QPoint(432, 170); })) << w.position().x();
  const QPoint before = w.position();
  test::RootRequests requests;
  pointer({"mousedown", "1"}, 400, 15);
  // Screen coordinates: the window moves under the pointer. The first step
  // passes the drag distance; the rest go once the window has asked the
  // manager to move it, so a busy machine cannot fold them into the first.
  for (int step = 1; step <= 10; ++step) {
    test::tool("xdotool", {"mousemove", QString::number(before.x() + 400 + 10 * step),
                           QString::number(before.y() + 15 + 5 * step)});
    if (step == 1) {
      const std::optional<QPoint> start = requests.nextMoveResize();
      ASSERT_TRUE(start.has_value());
      EXPECT_EQ(*start, before + QPoint(410, 20));
    }
  }
  test::tool("xdotool", {"mouseup", "1"});
  ASSERT_TRUE(waitUntil([&] { return w.position() != before; }));
  // The window manager follows the pointer from where the move began: at
  // the first step past the drag distance.
  EXPECT_TRUE(waitUntil([&] {
    const QPoint moved = w.position() - before;
    return moved.x() >= 90 && moved.x() <= 100 && moved.y() >= 45 && moved.y() <= 50 &&
           moved.x() == 2 * moved.y();
  })) << w.position().x() - before.x() << "," << w.position().y() - before.y();

  // A double-click maximises; the middle button shows restore, from the
  // host's report alone.
  pointer({"click", "--repeat", "2", "--delay", "60", "1"}, 400, 15);
  ASSERT_TRUE(waitUntil([&] { return w.maximised(); }));
  ASSERT_TRUE(waitUntil(glyphIsRestore));
  pointer({"click", "--repeat", "2", "--delay", "60", "1"}, 400, 15);
  ASSERT_TRUE(waitUntil([&] { return !w.maximised(); }));
  ASSERT_TRUE(waitUntil([&] { return !glyphIsRestore(); }));

  // The middle button maximises too.
  pointer({"click", "1"}, w.width() - 69, 16);
  ASSERT_TRUE(waitUntil([&] { return w.maximised() && glyphIsRestore(); }));
  pointer({"click", "1"}, w.width() - 69, 16);
  ASSERT_TRUE(waitUntil([&] { return !w.maximised() && !glyphIsRestore(); }));

  // Close, with no tray on this desktop, minimises; a hand-over restores it,
  // and the close button is not left lit.
  pointer({"click", "1"}, w.width() - 23, 16);
  ASSERT_TRUE(waitUntil([&] { return w.minimised(); }));
  test::tool("xdotool", {"mousemove", "5", "1070"});
  host->handOver({});
  ASSERT_TRUE(waitUntil([&] { return !w.minimised() && w.isExposed(); }));
  EXPECT_FALSE(button(w, "close")->property("hovered").toBool());
  EXPECT_FALSE(button(w, "close")->property("pressed").toBool());
}

TEST_F(WindowTest, EdgesResizeDownToTheMinimum) {
  HostWindow& w = host->window();
  const QSize before = w.size();
  pointer({"mousedown", "1"}, w.width() - 2, w.height() - 2);
  for (int step = 1; step <= 10; ++step) {
    test::tool("xdotool", {"mousemove", "--window", id, QString::number(w.width() - 2 - 40 * step),
                           QString::number(w.height() - 2 - 40 * step)});
  }
  test::tool("xdotool", {"mouseup", "1"});
  ASSERT_TRUE(waitUntil([&] { return w.size() != before; }));
  EXPECT_TRUE(waitUntil([&] { return w.size() == QSize(896, 620); }))
      << w.width() << "x" << w.height();
}

// The bar in both schemes with the close button lit; the pictures are kept for
// a person to look at when KOLV_SHOT_DIR names a folder.
TEST_F(WindowTest, ScreenshotsInLightAndDark) {
  const QString dir = qEnvironmentVariable("KOLV_SHOT_DIR");
  HostWindow& w = host->window();
  QImage bars[2];
  for (const bool dark : {false, true}) {
    for (QQuickItem* item : w.contentItem()->childItems()) {
      QMetaObject::invokeMethod(item, "setDark", Q_ARG(QVariant, dark));
    }
    // Hover the close button, so its lit state is in the picture too.
    pointer({}, w.width() - 23, 16);
    ASSERT_TRUE(waitUntil([&] { return button(w, "close")->property("hovered").toBool(); }));
    QCoreApplication::processEvents();
    const QImage bar = w.grabWindow().copy(0, 0, w.width(), 64);
    ASSERT_FALSE(bar.isNull());
    bars[dark] = bar;
    if (!dir.isEmpty()) {
      ASSERT_TRUE(bar.save(dir + (dark ? "/bar-dark.png" : "/bar-light.png")));
    }
  }
  EXPECT_NE(bars[0], bars[1]) << "the schemes draw the bar alike";
}

}  // namespace
}  // namespace kolv::host
