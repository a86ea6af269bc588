// Starting a program: what the child gets of us, whichever thread starts it.
#include "kolvcore/proc.h"

#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The lines of a status file that a start must not pass on or must keep.
std::string fields(const std::string& status) {
  std::istringstream in(status);
  std::string line, out;
  while (std::getline(in, line))
    if (line.starts_with("Cpus_allowed_list:") || line.starts_with("SigBlk:") || line.starts_with("SigIgn:"))
      out += line + "\n";
  return out;
}

std::string ownFields() {
  std::ifstream f("/proc/thread-self/status");
  std::stringstream ss;
  ss << f.rdbuf();
  return fields(ss.str());
}

// cat shows its own status as the start left it.
std::string childFields(bool dieWithParent) {
  kolvcore::Spawn s;
  s.path = "cat";
  s.args = {"/proc/self/status"};
  s.in = kolvcore::Spawn::kNull;
  s.err = kolvcore::Spawn::kNull;
  s.dieWithParent = dieWithParent;
  std::string error;
  auto f = kolvcore::runToEnd(s, "", &error);
  EXPECT_TRUE(f) << error;
  return f ? fields(f->out) : "";
}

TEST(Start, TheChildRunsOnAllOurProcessorsWithDefaultSignalsFromAnyThread) {
  // What the starting thread holds back or ignores is not the child's.
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &old), 0);
  auto oldUsr1 = signal(SIGUSR1, SIG_IGN);
  const std::string ours = ownFields();
  const size_t cpus = ours.find("Cpus_allowed_list:");
  ASSERT_NE(cpus, std::string::npos) << ours;
  // The file lists the signal masks before the processors.
  const std::string want = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n" + ours.substr(cpus);
  for (bool dieWithParent : {false, true}) {
    SCOPED_TRACE(dieWithParent ? "tied to our life" : "free");
    EXPECT_EQ(childFields(dieWithParent), want) << "on the first thread";
    std::string other;
    std::thread([&] {
      pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
      other = childFields(dieWithParent);
    }).join();
    EXPECT_EQ(other, want) << "on another thread";
  }
  EXPECT_EQ(ownFields(), ours) << "the starting thread keeps its own processors";
  signal(SIGUSR1, oldUsr1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
