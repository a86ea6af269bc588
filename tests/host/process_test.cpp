// The real kolv program as a person meets it, seen from outside through the
// X server: started hidden with and without a notification area, started
// with no display, closed and brought back by a later start.
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "host_testing.h"
#include "kolv_run.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// A second start with its arguments: it hands over and ends with 0.
void secondStart(const QStringList& arguments) {
  Kolv second(arguments);
  ASSERT_TRUE(second.ended()) << arguments.join(' ');
  EXPECT_EQ(second.code(), 0) << second.output();
}

// The program's client windows named as the host names its window.
QStringList windowsOf(qint64 pid) {
  return tool("xdotool", {"search", "--all", "--pid", QString::number(pid), "--name", "^KOLV$"})
      .split('\n', Qt::SkipEmptyParts);
}

// The one window of the program, once there is one.
QString windowOf(const Kolv& kolv) {
  QStringList found;
  waitUntil([&] { return !(found = windowsOf(kolv.pid())).isEmpty(); }, kLimit);
  EXPECT_LE(found.size(), 1) << found.join(' ');
  return found.value(0);
}

// The windows the manager offers a person (a taskbar lists these).
QList<quint32> clientList() {
  QList<quint32> ids;
  static const QRegularExpression hex("0x[0-9a-fA-F]+");
  const QString out = tool("xprop", {"-root", "_NET_CLIENT_LIST"});
  for (auto it = hex.globalMatch(out); it.hasNext();) ids << it.next().captured().toUInt(nullptr, 16);
  return ids;
}

enum class Seen { shown, minimised, hidden, between };

const char* name(Seen s) {
  switch (s) {
    case Seen::shown: return "shown";
    case Seen::minimised: return "minimised";
    case Seen::hidden: return "hidden";
    default: return "between";
  }
}

// What a person sees of a window: on screen, in the taskbar only, or nowhere.
Seen seen(const QString& id) {
  static const QRegularExpression stateRe("window state: (\\w+)");
  const QString state = stateRe.match(tool("xprop", {"-id", id, "WM_STATE"})).captured(1);
  const bool viewable = tool("xwininfo", {"-id", id}).contains("Map State: IsViewable");
  const bool listed = clientList().contains(id.toUInt());
  if (state == "Normal" && viewable && listed) return Seen::shown;
  if (state == "Iconic" && !viewable && listed) return Seen::minimised;
  if ((state.isEmpty() || state == "Withdrawn") && !viewable && !listed) return Seen::hidden;
  return Seen::between;
}

bool becomes(const QString& id, Seen wanted) {
  return waitUntil([&] { return seen(id) == wanted; }, kLimit);
}

// Returns once the program's event loop has turned, so its start, the
// window shown or not, is done: a record with a wrong tag is refused there.
bool started(const Kolv& kolv) {
  const QString path = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/KOLV.app";
  QLocalSocket socket;
  const bool connected = waitUntil([&] {
    if (!kolv.running()) return false;
    if (socket.state() == QLocalSocket::UnconnectedState) socket.connectToServer(path);
    return socket.state() == QLocalSocket::ConnectedState;
  }, kLimit);
  if (!connected) return false;
  socket.write("NOT-KOLV");
  socket.flush();
  return waitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, kLimit);
}

// The window manager takes map requests in order: once a window of this
// process, mapped now, is managed, any map the program asked for earlier
// has been handled too.
void windowManagerCaughtUp() {
  QWindow fence;
  fence.setSurfaceType(QSurface::RasterSurface);
  fence.setGeometry(1800, 1000, 20, 20);
  fence.show();
  EXPECT_TRUE(waitUntil([&] { return fence.isExposed(); }, kLimit));
}

xcb_atom_t atomOf(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

// What a pager or a taskbar asks of the window manager for a window, sent
// as a client message to the root. The request is answered before the
// connection goes: an X server that sees a client hang up drops what it has
// not read of it yet.
void askWindowManager(const QString& id, const char* type, uint32_t first, uint32_t second) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    ADD_FAILURE() << "no X connection";
    xcb_disconnect(c);
    return;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = id.toUInt();
  event.type = atomOf(c, type);
  event.data.data32[0] = first;
  event.data.data32[1] = second;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// A person closes the window with the manager's means (a title bar, a key,
// a pager): the manager sends WM_DELETE_WINDOW to the window.
void closeByWindowManager(const QString& id) {
  askWindowManager(id, "_NET_CLOSE_WINDOW", XCB_CURRENT_TIME, 2 /* a pager: a person's own act */);
}

// A taskbar minimises the window; the program learns it from the manager.
void minimiseByWindowManager(const QString& id) {
  askWindowManager(id, "WM_CHANGE_STATE", 3 /* IconicState */, 0);
}

// A click on a caption strip button, 46 by 32 each: 0 is close at the top
// right, 2 is minimise.
void clickCaptionButton(const QString& id, int fromRight) {
  static const QRegularExpression widthRe("Width: (\\d+)");
  const int width = widthRe.match(tool("xwininfo", {"-id", id})).captured(1).toInt();
  ASSERT_GT(width, 3 * 46);
  tool("xdotool", {"mousemove", "--window", id, QString::number(width - 23 - 46 * fromRight), "16",
                   "click", "1"});
}

class HiddenStart : public ::testing::TestWithParam<bool> {};

TEST_P(HiddenStart, MapsNothingWithATrayElseStartsMinimised) {
  const bool withTray = GetParam();
  WindowManager wm;
  ASSERT_TRUE(wm.ready());
  std::optional<TrayWatcher> tray;
  if (withTray) {
    tray.emplace();
    ASSERT_TRUE(tray->ready());
  }
  Kolv kolv({"--hidden"});
  ASSERT_TRUE(started(kolv)) << kolv.output();

  QString id;
  if (withTray) {
    windowManagerCaughtUp();
    // Qt may make the window without mapping it; none is offered to a person.
    for (const QString& w : windowsOf(kolv.pid())) EXPECT_EQ(name(seen(w)), name(Seen::hidden)) << w;
    EXPECT_TRUE(kolv.running());
  } else {
    // In the taskbar, so a person can find it.
    id = windowOf(kolv);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_TRUE(becomes(id, Seen::minimised)) << name(seen(id));
  }

  // A later start brings the window up in both cases.
  secondStart({});
  if (id.isEmpty()) id = windowOf(kolv);
  ASSERT_FALSE(id.isEmpty());
  EXPECT_TRUE(becomes(id, Seen::shown)) << name(seen(id));
  EXPECT_TRUE(kolv.running());
}

INSTANTIATE_TEST_SUITE_P(Desktop, HiddenStart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithTray" : "WithoutTray"; });

TEST(NoDisplay, EndsWithOne) {
  // A display number no server here listens at.
  int free = 60000;
  while (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(free)) ||
         QFile::exists(QString("/tmp/.X%1-lock").arg(free))) {
    ++free;
  }
  const struct {
    const char* what;
    std::optional<QString> display;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", QString()},
      {"no server", QString(":%1").arg(free)},
  };
  for (const auto& c : cases) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    if (c.display) env.insert("DISPLAY", *c.display);
    Kolv kolv({}, env);
    ASSERT_TRUE(kolv.ended()) << c.what;
    EXPECT_EQ(kolv.code(), 1) << c.what << "\n" << kolv.output();
    // It says why.
    EXPECT_TRUE(kolv.output().contains("display", Qt::CaseInsensitive)) << c.what << "\n" << kolv.output();
  }
}

enum class Close { windowManager, captionButton };

class Closing : public ::testing::TestWithParam<Close> {};

TEST_P(Closing, KeepsTheProgramAndALaterStartBringsTheWindowBack) {
  WindowManager wm;
  ASSERT_TRUE(wm.ready());
  TrayWatcher tray;
  ASSERT_TRUE(tray.ready());
  Kolv kolv({});
  const QString id = windowOf(kolv);
  ASSERT_FALSE(id.isEmpty()) << kolv.output();
  ASSERT_TRUE(becomes(id, Seen::shown)) << name(seen(id));

  ASSERT_TRUE(started(kolv));
  const bool iconBefore = !tray.items().isEmpty();
  if (GetParam() == Close::windowManager) {
    closeByWindowManager(id);
  } else {
    clickCaptionButton(id, 0);
  }
  Seen after = Seen::between;
  ASSERT_TRUE(waitUntil([&] {
    after = seen(id);
    return after == Seen::minimised || after == Seen::hidden;
  }, kLimit)) << name(after);
  EXPECT_TRUE(kolv.running());
  // Hidden only behind a tray icon; without one it waits in the taskbar.
  if (after == Seen::hidden) {
    EXPECT_TRUE(waitUntil([&] { return !tray.items().isEmpty(); }, kLimit));
  } else {
    EXPECT_FALSE(iconBefore) << tray.items().join(' ');
  }

  secondStart({});
  EXPECT_TRUE(becomes(id, Seen::shown)) << name(seen(id));

  // A link handed to a minimised window restores it.
  clickCaptionButton(id, 2);
  ASSERT_TRUE(becomes(id, Seen::minimised)) << name(seen(id));
  secondStart({"kolv://x"});
  EXPECT_TRUE(becomes(id, Seen::shown)) << name(seen(id));
  EXPECT_TRUE(kolv.running());
  EXPECT_EQ(windowsOf(kolv.pid()), QStringList{id});
}

TEST(Desktop, AHandOverRestoresAWindowTheWindowManagerMinimised) {
  WindowManager wm;
  ASSERT_TRUE(wm.ready());
  TrayWatcher tray;
  ASSERT_TRUE(tray.ready());
  Kolv kolv({});
  const QString id = windowOf(kolv);
  ASSERT_FALSE(id.isEmpty()) << kolv.output();
  ASSERT_TRUE(becomes(id, Seen::shown)) << name(seen(id));
  ASSERT_TRUE(started(kolv));

  // Normal and maximised alike, with a link and without.
  for (const bool maximised : {false, true}) {
    if (maximised) {
      clickCaptionButton(id, 1);
      ASSERT_TRUE(waitUntil([&] { return tool("xprop", {"-id", id, "_NET_WM_STATE"}).contains("MAXIMIZED"); }, kLimit));
    }
    minimiseByWindowManager(id);
    ASSERT_TRUE(becomes(id, Seen::minimised)) << maximised << " " << name(seen(id));
    secondStart(maximised ? QStringList{} : QStringList{"kolv://x"});
    EXPECT_TRUE(becomes(id, Seen::shown)) << maximised << " " << name(seen(id));
  }
  EXPECT_TRUE(tool("xprop", {"-id", id, "_NET_WM_STATE"}).contains("MAXIMIZED"));
  EXPECT_EQ(windowsOf(kolv.pid()), QStringList{id});
}

// A start at login may come before the panel: the icon comes once the
// panel's watcher does, and from then on a close hides behind it.
TEST(Desktop, AHiddenStartGetsItsTrayIconWhenTheWatcherComesLater) {
  WindowManager wm;
  ASSERT_TRUE(wm.ready());
  Kolv kolv({"--hidden"});
  ASSERT_TRUE(started(kolv)) << kolv.output();
  // No tray yet: minimised, so it can be found in the taskbar.
  const QString id = windowOf(kolv);
  ASSERT_FALSE(id.isEmpty());
  ASSERT_TRUE(becomes(id, Seen::minimised)) << name(seen(id));

  TrayWatcher tray;
  ASSERT_TRUE(tray.ready());
  EXPECT_TRUE(waitUntil([&] { return !tray.items().isEmpty(); }, kLimit)) << kolv.output();

  secondStart({});
  ASSERT_TRUE(becomes(id, Seen::shown)) << name(seen(id));
  closeByWindowManager(id);
  EXPECT_TRUE(becomes(id, Seen::hidden)) << name(seen(id));
  EXPECT_TRUE(kolv.running());
}

// The browser sign-in's way back: kolv:// registered for the person (in
// this test's own data folder) as the demo registers it, and the desktop's
// real xdg-open, reach the running program, which shows its window.
TEST(Desktop, AKolvLinkOpenedByXdgOpenReachesTheRunningProgram) {
  WindowManager wm;
  ASSERT_TRUE(wm.ready());
  TrayWatcher tray;
  ASSERT_TRUE(tray.ready());
  Kolv kolv({});
  const QString id = windowOf(kolv);
  ASSERT_FALSE(id.isEmpty()) << kolv.output();
  ASSERT_TRUE(becomes(id, Seen::shown)) << name(seen(id));
  ASSERT_TRUE(started(kolv));
  closeByWindowManager(id);
  ASSERT_TRUE(waitUntil([&] { return seen(id) == Seen::hidden || seen(id) == Seen::minimised; }, kLimit))
      << name(seen(id));

  QProcess scheme;
  scheme.setProcessChannelMode(QProcess::MergedChannels);
  scheme.start(QStringLiteral(KOLV_SCHEME), {"add", QStringLiteral(KOLV_PROGRAM)});
  ASSERT_TRUE(scheme.waitForFinished());
  const QString said = QString::fromUtf8(scheme.readAll());
  if (said.contains("cannot carry")) GTEST_SKIP() << said;
  ASSERT_EQ(scheme.exitCode(), 0) << said;
  const QString entry = qEnvironmentVariable("XDG_DATA_HOME") + "/applications/kolv-demo.desktop";
  ASSERT_TRUE(QFile::exists(entry));

  // No desktop named: xdg-open reads the person's entries itself.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
    env.remove(name);
  QProcess open;
  open.setProcessEnvironment(env);
  open.setProcessChannelMode(QProcess::MergedChannels);
  open.start("xdg-open", {"kolv://auth?token=demo"});
  ASSERT_TRUE(waitUntil([&] { return open.state() == QProcess::NotRunning; }, kLimit));
  EXPECT_EQ(open.exitCode(), 0) << open.readAll().toStdString();
  EXPECT_TRUE(becomes(id, Seen::shown)) << name(seen(id));

  scheme.start(QStringLiteral(KOLV_SCHEME), {"remove"});
  ASSERT_TRUE(scheme.waitForFinished());
  EXPECT_FALSE(QFile::exists(entry));
}

INSTANTIATE_TEST_SUITE_P(Desktop, Closing, ::testing::Values(Close::windowManager, Close::captionButton),
                         [](const auto& info) {
                           return info.param == Close::windowManager ? "ByTheWindowManager" : "ByTheCaptionButton";
                         });

}  // namespace
}  // namespace kolv::test
