/*
 * Gives the host tests their X11 and D-Bus helpers and the main that runs them in a throwaway
 * home. Nearly everything rests on waitUntil, which keeps Qt events moving while it polls, so
 * process output and window events still arrive during a wait. The window manager and tray classes
 * start a child process in the constructor, record whether it became usable, and end it in the
 * destructor, so a test checks ready() first. main sets the environment before QApplication
 * exists, and child processes inherit it.
 */
#include "host_testing.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFont>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kolv::test {

// The layout is a struct of id, properties and an array of children. The root's own id and
// properties are read only to move past them; id is then reused for each child. Grandchildren are
// read but dropped, so submenus don't appear in the result.
std::vector<std::pair<int, QVariantMap>> trayMenuEntries(const QVariant& reply) {
  std::vector<std::pair<int, QVariantMap>> entries;
  const QDBusArgument layout = reply.value<QDBusArgument>();
  int id = 0;
  QVariantMap props;
  layout.beginStructure();
  layout >> id >> props;
  layout.beginArray();
  while (!layout.atEnd()) {
    QDBusVariant child;
    layout >> child;
    const QDBusArgument c = child.variant().value<QDBusArgument>();
    QVariantMap cp;
    QVariantList grandchildren;
    c.beginStructure();
    c >> id >> cp >> grandchildren;
    c.endStructure();
    entries.emplace_back(id, cp);
  }
  layout.endArray();
  layout.endStructure();
  return entries;
}

namespace {
// Borrowed from main's local and not owned here; it is null until main sets it, and sandboxRoot()
// then gives an empty string.
QTemporaryDir* g_root = nullptr;
}

QString sandboxRoot() { return g_root ? g_root->path() : QString(); }

// The predicate is tested before the clock, so it runs at least once even with a zero limit. Time
// is checked only between calls: a slow predicate, such as one that runs tool(), can overrun the
// limit.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

QString tool(const QString& program, const QStringList& arguments, int* code) {
  QProcess p;
  p.start(program, arguments);
  // The event loop runs meanwhile: a pointer press must reach the window
  // before the moves that follow it.
  waitUntil([&] { return p.state() == QProcess::NotRunning; });
  // A crash gives -1, which can't be mistaken for a normal Unix exit code of 0 to 255.
  if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString windowOf(qint64 pid, std::chrono::milliseconds limit) {
  QString id;
  waitUntil([&] {
    // With no match the split list is empty and value(0) gives an empty string, so the search is
    // run again; with several matches the first one wins.
    id = tool("xdotool", {"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "^KOLV$"})
             .split('\n', Qt::SkipEmptyParts)
             .value(0);
    return !id.isEmpty();
  }, limit);
  return id;
}

WindowManager::WindowManager() {
  process_.setProgram("openbox");
  process_.setArguments({"--sm-disable"});
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start();
  if (!process_.waitForStarted()) return;
  // The manager names itself on the root early in its start, before it
  // takes new windows: a window mapped then can stay unmapped for good. It
  // is ready once it has taken a window of ours.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 16, 16, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_map_window(c, probe);
  // The probe must reach the server now, because xprop looks it up over a connection of its own.
  xcb_flush(c);
  ready_ = waitUntil(
      [probe] {
        return tool("xprop", {"-id", QString::number(probe), "WM_STATE"}).contains("window state");
      },
      std::chrono::seconds(30));
  xcb_destroy_window(c, probe);
  xcb_flush(c);
  xcb_disconnect(c);
}

WindowManager::~WindowManager() {
  process_.terminate();
  if (!process_.waitForFinished(5000)) process_.kill();
  // Reaps the process after a kill, so the property below is removed once the manager is gone.
  process_.waitForFinished();
  // The next manager must not see this one's check window.
  tool("xprop", {"-root", "-remove", "_NET_SUPPORTING_WM_CHECK"});
}

TrayWatcher::TrayWatcher() {
  process_.setProgram(QStringLiteral(KOLV_SNI_WATCHER));
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                   [this] { out_ += QString::fromUtf8(process_.readAllStandardOutput()); });
  process_.start();
  // The newline is part of the match, so a half-received line doesn't count as ready.
  ready_ = process_.waitForStarted() && waitUntil([this] { return out_.contains("ready\n"); });
}

TrayWatcher::~TrayWatcher() {
  process_.kill();
  process_.waitForFinished();
}

// Parses the whole output gathered so far: "registered :1.5 /Item" gives ":1.5/Item", and lines of
// another shape are skipped. New output is added only while events are processed.
QStringList TrayWatcher::items() {
  QStringList list;
  for (const QString& line : out_.split('\n')) {
    const QStringList words = line.split(' ');
    if (words.size() == 3 && words[0] == "registered") list << words[1] + words[2];
  }
  return list;
}

RootRequests::RootRequests() : c_(xcb_connect(nullptr, nullptr)) {
  if (xcb_connection_has_error(c_)) return;
  const char name[] = "_NET_WM_MOVERESIZE";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
  // Without a reply the atom stays 0, which is no valid message type, so nothing matches later.
  if (atom) moveResize_ = atom->atom;
  std::free(atom);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  // Only one client may select substructure redirect on the root, and the manager holds it; notify
  // can be shared with it.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // Checked, so the selection stands before the first request is made.
  std::free(xcb_request_check(c_, xcb_change_window_attributes_checked(c_, root, XCB_CW_EVENT_MASK, &mask)));
}

RootRequests::~RootRequests() { xcb_disconnect(c_); }

std::optional<QPoint> RootRequests::nextMoveResize(std::chrono::milliseconds limit) {
  std::optional<QPoint> start;
  waitUntil([&] {
    // Drains the queue even after a match, so further requests already waiting are discarded and
    // the first one is returned.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      // The top bit marks an event made by SendEvent: 161 & 0x7f is 33, a client message.
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE && !start) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == moveResize_) start = QPoint(int(m->data.data32[0]), int(m->data.data32[1]));
      }
      std::free(e);
    }
    // A broken connection ends the wait early with no point, rather than using up the limit.
    return start.has_value() || xcb_connection_has_error(c_);
  }, limit);
  return start;
}

}  // namespace kolv::test

int main(int argc, char** argv) {
  QTemporaryDir root;
  kolv::test::g_root = &root;
  const QString r = root.path();
  for (const char* d : {"home", "data", "config", "cache", "runtime"}) QDir(r).mkpath(d);
  qputenv("HOME", (r + "/home").toUtf8());
  qputenv("XDG_DATA_HOME", (r + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (r + "/config").toUtf8());
  qputenv("XDG_CACHE_HOME", (r + "/cache").toUtf8());
  // The runtime folder is meant to be private to its owner, and Qt checks its permissions.
  QFile::setPermissions(r + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
  qputenv("XDG_RUNTIME_DIR", (r + "/runtime").toUtf8());
  qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
  for (const auto& [name, value] : {std::pair{"QT_FONT_DPI", "96"},
                                    std::pair{"QT_ENABLE_HIGHDPI_SCALING", "0"}}) {
    // A value the caller already set is kept; an empty one counts as unset.
    if (qgetenv(name).isEmpty()) qputenv(name, value);
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
