// The settings put back at a stop reach the disk after the reply: until they
// are there the leftover stays, and a start that comes meanwhile keeps it only
// while the settings still hold what it saved.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/log.h"
#include "desktop/system.h"
#include "desktop/system_linux.h"
#include "desktop/system_settings.h"
#include "harness.h"

namespace kolvd {
namespace {

using kolvtest::exists;
using kolvtest::readFile;
using kolvtest::writeFile;

const Peer kAnna{"S-1-22-1-1000", false};

class RestoreSoon : public ::testing::Test {
 protected:
  void SetUp() override {
    setup = kolvtest::sandboxSetup(tmp);
    ASSERT_FALSE(openLog(tmp / "kolvd.log"));
  }
  std::string record() { return readFile(settingsFile(setup.users, kAnna.user)); }
  void setRecord(const std::string& text) { writeFile(settingsFile(setup.users, kAnna.user), text); }
  bool leftoverGone() {
    // The drop waits for the values to be on disk.
    auto until = std::chrono::steady_clock::now() + kolvtest::kHang;
    while (exists(leftoverFile(setup.dir))) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  kolvtest::TempDir tmp;
  SystemSetup setup;
};

const char* const kOwn = R"({"ProxyEnable":0,"ProxyServer":"proxy.lan:3128"})";
const char* const kChanged = R"({"ProxyEnable":1,"ProxyServer":"other.lan:8080"})";

// Each round comes microseconds after the put-back, long before its sync.
TEST_F(RestoreSoon, TheValuesAreBackAtOnceAndTheLeftoverGoesOnceTheyAreOnDisk) {
  setRecord(kOwn);
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  sys->restoreSoon();
  EXPECT_EQ(record(), kOwn);
  EXPECT_TRUE(leftoverGone());
  // And with nothing saved, nothing happens.
  sys->restoreSoon();
  EXPECT_EQ(record(), kOwn);
}

TEST_F(RestoreSoon, AStartMeanwhileKeepsTheLeftoverOnlyWhileTheSettingsHoldIt) {
  auto sys = newSystem(setup);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    setRecord(kOwn);
    ASSERT_FALSE(sys->proxyUp(1080, kAnna));
    sys->restoreSoon();
    // The same values: the start goes on from the leftover as it stands.
    sys->proxySave(1081, kAnna);
    ASSERT_FALSE(sys->proxyUp(1081, kAnna));
    sys->restoreSoon();
    EXPECT_EQ(record(), kOwn);
    // Changed after the stop: those are the values to come back to now.
    setRecord(kChanged);
    sys->proxySave(1082, kAnna);
    ASSERT_FALSE(sys->proxyUp(1082, kAnna));
    sys->restoreSoon();
    EXPECT_EQ(record(), kChanged);
    // The same without the save ahead.
    setRecord(kOwn);
    ASSERT_FALSE(sys->proxyUp(1083, kAnna));
    sys->restoreSoon();
    EXPECT_EQ(record(), kOwn);
    EXPECT_TRUE(leftoverGone());
  }
}

// A start that kept the leftover and then failed leaves the drop as it was:
// the leftover goes once the values are on disk, never before.
TEST_F(RestoreSoon, AFailedStartMeanwhileLetsTheDropGoOn) {
  setRecord(kOwn);
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  sys->restoreSoon();
  sys->proxySave(1081, kAnna);
  sys->proxyUnsave(kAnna);
  EXPECT_EQ(record(), kOwn);
  EXPECT_TRUE(leftoverGone());
  // The next start saves anew and puts back the same.
  ASSERT_FALSE(sys->proxyUp(1082, kAnna));
  EXPECT_TRUE(exists(leftoverFile(setup.dir)));
  sys->restore();
  EXPECT_EQ(record(), kOwn);
  EXPECT_FALSE(exists(leftoverFile(setup.dir)));
}

}  // namespace
}  // namespace kolvd
