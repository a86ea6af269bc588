// Programs spawned without a fork: what they were given, how they ended,
// their bounded output, and that an owner never leaves one behind.
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "app/link/spawn.h"
#include "harness.h"

namespace kolv {
namespace {

using namespace std::chrono_literals;

QCoro::Task<> into(QCoro::Task<bool> task, std::optional<bool>* out) { *out = co_await std::move(task); }

TEST(Spawn, ArgumentsEndAndOutputAsTheProgramGaveThem) {
  struct Case {
    const char* name;
    QString script;
    bool exited;
    int code;
    QByteArray output;
  } cases[] = {
      // One word each, whatever a shell would make of it; nothing on its input.
      {"words", R"(printf '%s|' "$@"; cat)", true, 0, "a b|$(id)|;|"},
      {"a code", "exit 7", true, 7, ""},
      {"killed", "kill -9 $$", false, -1, ""},
      // Ignored here, at its default there: a closed reader ends it.
      {"a broken pipe", "trap - PIPE; kill -PIPE $$; exit 0", false, -1, ""},
      {"output past the bound", "head -c 100000 /dev/zero", true, 0, QByteArray(Spawned::kOutputLimit, '\0')},
  };
  ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spawned child("/bin/sh", {"-c", c.script, "sh", "a b", "$(id)", ";"}, true);
    std::optional<bool> ended;
    auto waiting = into(child.ended(60s), &ended);
    ASSERT_TRUE(test::waitUntil([&] { return ended.has_value(); }, 90s));
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.exited(), c.exited);
    EXPECT_EQ(child.exitCode(), c.code);
    EXPECT_EQ(child.output(), c.output);
  }
  ::signal(SIGPIPE, SIG_DFL);
}

// A started program is the person's: what this process set for itself
// after giving the earlier value back does not reach it.
TEST(Spawn, AStartedProgramGetsWhatWasGivenBackNotWhatThisProcessSet) {
  ::setenv("KOLV_TEST_STYLE", "Fusion", 1);
  giveBackToChildren("KOLV_TEST_STYLE", QByteArray("Fusion"));
  ::setenv("KOLV_TEST_STYLE", "Material", 1);
  // The first word given back is the person's; a later one is this process's own.
  giveBackToChildren("KOLV_TEST_STYLE", QByteArray("Material"));
  ::unsetenv("KOLV_TEST_GONE");
  giveBackToChildren("KOLV_TEST_GONE", std::nullopt);
  ::setenv("KOLV_TEST_GONE", "/demo/data", 1);
  ::setenv("KOLV_TEST_KEPT", "as it is", 1);
  Spawned child("/usr/bin/env", {}, true);
  std::optional<bool> ended;
  auto waiting = into(child.ended(60s), &ended);
  ASSERT_TRUE(test::waitUntil([&] { return ended.has_value(); }, 90s));
  const QList<QByteArray> lines = child.output().split('\n');
  EXPECT_TRUE(lines.contains("KOLV_TEST_STYLE=Fusion"));
  EXPECT_FALSE(lines.contains("KOLV_TEST_STYLE=Material"));
  EXPECT_TRUE(lines.contains("KOLV_TEST_KEPT=as it is"));
  EXPECT_TRUE(lines.contains("PATH=" + qgetenv("PATH")));
  for (const QByteArray& line : lines) EXPECT_FALSE(line.startsWith("KOLV_TEST_GONE=")) << line.toStdString();
  for (const char* name : {"KOLV_TEST_STYLE", "KOLV_TEST_GONE", "KOLV_TEST_KEPT"}) ::unsetenv(name);
}

TEST(Spawn, AProgramThatCannotStartSaysWhy) {
  QTemporaryDir dir;
  QFile plain(dir.filePath("not-a-program"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  for (const QString& program : {dir.filePath("missing"), dir.filePath("not-a-program")}) {
    try {
      Spawned child(program, {});
      ADD_FAILURE() << "started: " << program.toStdString();
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

TEST(Spawn, AWaitThatRunsOutLeavesItRunningAndItsOwnerEndsIt) {
  auto child = std::make_unique<Spawned>("/bin/sleep", QStringList{"600"});
  const pid_t pid = child->pid();
  std::optional<bool> ended;
  auto waiting = into(child->ended(50ms), &ended);
  ASSERT_TRUE(test::waitUntil([&] { return ended.has_value(); }, 90s));
  EXPECT_FALSE(*ended);
  EXPECT_TRUE(child->running());
  EXPECT_EQ(::kill(pid, 0), 0);
  child.reset();
  // Killed and reaped: no such child any more, not even a zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kolv
