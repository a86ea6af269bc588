// The tunnel operations against the scripted stand-in daemon program.
#include "link_testing.h"

namespace kolv::test {
namespace {

// Runs the tunnel operations against a scripted program and checks both what they return and the
// order of the steps that program logged. A test builds its StandIn first, because the constructor
// points the settings at a new script folder, then writes the scripts and only then awaits an
// operation. The script "relay.N" plays the Nth relay and "relay" stands in where no numbered one
// exists, so one test can meet several daemons in turn. The log grows through the whole test, so a
// later comparison also contains the earlier steps.
const QString kNotRunning =
    "Служба KOLV не запущена. Перезагрузите компьютер; если не поможет, установите приложение "
    "заново.";
const char* kHello =
    R"(on hello {"id":$ID,"result":{"core":"5.1.0","os":"linux","pid":7,"protocol":1,"version":"0.9.8-30"}})";
// Core differs as well as version, so a test can tell from "5.0.0" that a value came from the
// running daemon.
const char* kOldHello =
    R"(on hello {"id":$ID,"result":{"core":"5.0.0","os":"linux","pid":7,"protocol":1,"version":"0.9.7-20"}})";
const char* kStarted = R"(on start {"id":$ID,"result":true})";

// The stand-in's log without process ids: what happened, in order.
QStringList steps(const StandIn& d) {
  QStringList r;
  for (const QString& l : d.log()) {
    // Relay lines hold a process id that changes from run to run, so they cannot be compared.
    if (l.startsWith("relay ")) continue;
    // Takes the second field between commas: < {"id":1,"method":"hello","params":{}} becomes
    // "method":"hello". This relies on id and method being the first two keys of a request. Plain
    // words such as version stay whole.
    r << (l.startsWith("< ") ? l.section(',', 1, 1) : l);
  }
  return r;
}

TEST(Start, SameVersionSendsNoQuit) {
  StandIn daemon;
  daemon.write("version", "0.9.8-30 core 5.1.0\n");
  daemon.write("relay", QString("%1\n%2\nserve\n").arg(kHello, kStarted));
  EXPECT_TRUE(await(Vpn::start(R"({"log":{"loglevel":"warning"},"n":1.50})")));
  EXPECT_EQ(steps(daemon), QStringList({R"("method":"hello")", "version", R"("method":"start")",
                                        "proxy-changed"}));
  // The config travels as a string inside the JSON, so 1.50 must keep its last zero; parsing and
  // writing it again as a number could lose it.
  EXPECT_TRUE(daemon.requests().last().endsWith(
      R"("params":{"config":"{\"log\":{\"loglevel\":\"warning\"},\"n\":1.50}","verbose":false}})"))
      << daemon.requests().last().toStdString();
}

TEST(Start, TheVersionsAreComparedOncePerRelay) {
  StandIn daemon;
  daemon.write("version", "0.9.8-30 core 5.1.0\n");
  // The first relay ends with the stop: the next start speaks to whatever
  // daemon answers a new relay, so it is compared again.
  daemon.write("relay.1",
               QString("%1\n%2\non stop {\"id\":$ID,\"result\":true}\nlast stop\nserve\n")
                   .arg(kHello, kStarted));
  // There is no relay.2 script, so the second relay falls back to this one.
  daemon.write("relay", QString("%1\n%2\nserve\n").arg(kHello, kStarted));
  EXPECT_TRUE(await(Vpn::start("{}")));
  EXPECT_TRUE(await(Vpn::start("{}")));
  await(Vpn::stop());
  // Waits for the old relay to end, so that the next start cannot still be using it.
  EXPECT_TRUE(waitUntil([&] { return gone(daemon.relayPid(1)); }));
  EXPECT_TRUE(await(Vpn::start("{}")));
  // The second start sends no hello because the relay has been compared already. After the stop
  // hello comes again but version does not: the shipped version is read once and kept.
  EXPECT_EQ(
      steps(daemon),
      QStringList({R"("method":"hello")", "version", R"("method":"start")", "proxy-changed",
                   R"("method":"start")", "proxy-changed", R"("method":"stop")", "proxy-changed",
                   R"("method":"hello")", R"("method":"start")", "proxy-changed"}));
}

// A daemon put in place of ours meanwhile, whose relay a read of the state
// opened before the start: the start compares the versions on that relay.
TEST(Start, ARelayOpenedByAnotherRequestIsComparedBeforeTheStart) {
  StandIn daemon;
  daemon.write("version", "0.9.8-30 core 5.1.0\n");
  // "last start" ends this relay right after its answer, which forces the next request onto a new
  // one.
  daemon.write("relay.1", QString("%1\n%2\nlast start\nserve\n").arg(kHello, kStarted));
  daemon.write("relay",
               QString("on state {\"id\":$ID,\"result\":{\"state\":\"off\",\"error\":null,\"since\":0,"
                       "\"mode\":\"\"}}\n%1\n%2\n%3\nserve\n")
                   .arg(kOldHello, kStarted,
                        R"(on quit {"id":$ID,"result":null,"error":"only an administrator may end the daemon"})"));
  EXPECT_TRUE(await(Vpn::start("{}")));
  EXPECT_TRUE(waitUntil([&] { return gone(daemon.relayPid(1)); }));
  // A read that still met the relay that ended reached no daemon: read again.
  for (int i = 0; i < 20 && daemon.requests().filter(R"("method":"state")").isEmpty(); ++i)
    EXPECT_EQ(await(Vpn::state()).state, "off");
  // The second relay exists before the next start, so it was the state read that opened it.
  EXPECT_NE(daemon.relayPid(2), 0);
  EXPECT_TRUE(await(Vpn::start("{}")));
  // On the second relay state comes before hello, so having an open relay is not taken as having
  // compared it. The old version leads to quit, and the refusal leads on to start.
  EXPECT_EQ(steps(daemon),
            QStringList({R"("method":"hello")", "version", R"("method":"start")", "proxy-changed",
                         R"("method":"state")", R"("method":"hello")", R"("method":"quit")",
                         R"("method":"start")", "proxy-changed"}));
}

TEST(Start, OtherVersionWithQuitRefusedGoesOnWithTheRunningDaemon) {
  StandIn daemon;
  DebugLines debug;
  daemon.write("version", "0.9.8-30 core 5.1.0\n");
  daemon.write("relay",
               QString("%1\n%2\n%3\nserve\n")
                   .arg(kOldHello, kStarted,
                        R"(on quit {"id":$ID,"result":null,"error":"only an administrator may end the daemon"})"));
  // A refused quit is no failure of the start: the running daemon is used although its version
  // differs.
  EXPECT_TRUE(await(Vpn::start("{}")));
  EXPECT_EQ(steps(daemon), QStringList({R"("method":"hello")", "version", R"("method":"quit")",
                                        R"("method":"start")", "proxy-changed"}));
  EXPECT_TRUE(debug.lines().contains("daemon: 0.9.7-20 runs, 0.9.8-30 is ours"));
  EXPECT_TRUE(debug.lines().contains("daemon: stays (only an administrator may end the daemon)"));
  // Still not ours: the next start asks it to end again.
  EXPECT_TRUE(await(Vpn::start("{}")));
  // mid(5) skips the five steps of the first start. Hello and quit are repeated because a mismatch
  // does not count as settled, while version is not run again.
  EXPECT_EQ(steps(daemon).mid(5), QStringList({R"("method":"hello")", R"("method":"quit")",
                                               R"("method":"start")", "proxy-changed"}));
}

TEST(Start, OtherVersionThatQuitsIsWaitedForUntilTheNewOneAnswers) {
  StandIn daemon;
  daemon.write("version", "0.9.8-30 core 5.1.0\n");
  // "last quit" makes the first relay end once it has agreed to quit, as a daemon that is going
  // away would.
  daemon.write("relay.1", QString("%1\non quit {\"id\":$ID,\"result\":true}\nlast quit\nserve\n")
                              .arg(kOldHello));
  daemon.write("relay.2", "exit 3\n");  // the service is not back yet
  daemon.write("relay", QString("%1\n%2\nserve\n").arg(kHello, kStarted));
  EXPECT_TRUE(await(Vpn::start("{}")));
  // Three relays play a part but two hellos show: the second one exits before reading, so nothing
  // sent to it is logged.
  EXPECT_EQ(steps(daemon),
            QStringList({R"("method":"hello")", "version", R"("method":"quit")",
                         R"("method":"hello")", R"("method":"start")", "proxy-changed"}));
}

TEST(Start, UnreadableShippedVersionTurnsTheComparisonOff) {
  StandIn daemon;
  // The word after "core" is missing, which makes the whole text unusable, including the version
  // that can still be seen in it.
  daemon.write("version", "0.9.8-30 core\n");
  daemon.write("relay", QString("%1\n%2\nserve\n").arg(kOldHello, kStarted));
  EXPECT_TRUE(await(Vpn::start("{}")));
  EXPECT_TRUE(daemon.requests().filter("quit").isEmpty());
  // The engine version then comes from the running daemon.
  EXPECT_EQ(await(Vpn::coreVersion()), "5.0.0");
  // A failed reading is kept too: neither the start nor coreVersion runs the program for it a
  // second time.
  EXPECT_EQ(daemon.log().count("version"), 1);
}

TEST(Start, NoDaemonFailsWithOurTextAndRunsNoProxyChanged) {
  StandIn daemon;
  DebugLines debug;
  daemon.write("relay", "exit 3\n");
  // The caller gets the advice text, while the link's own reason goes to the debug lines.
  EXPECT_EQ(failureOf(Vpn::start("{}")), kNotRunning);
  EXPECT_FALSE(daemon.log().contains("proxy-changed"));
  EXPECT_TRUE(debug.lines().contains("daemon: no answer to hello (Связь со службой KOLV прервалась)"))
      << debug.lines().join("|");
}

TEST(Start, RefusedStartCarriesTheDaemonsTextAfterProxyChanged) {
  StandIn daemon;
  daemon.write("version", "0.9.8-30 core 5.1.0\n");
  // The answer holds both a true result and an error; the error decides.
  daemon.write("relay",
               QString("%1\non start {\"id\":$ID,\"result\":true,\"error\":\"config: inbounds.\"}\nserve\n")
                   .arg(kHello));
  EXPECT_EQ(failureOf(Vpn::start("{}")), "config: inbounds.");
  // The proxy step follows a refused start as well, unlike a start that reached no daemon.
  EXPECT_EQ(daemon.log().last(), "proxy-changed");
}

TEST(Stop, WithoutDaemonReturnsAndRunsProxyChanged) {
  StandIn daemon;
  DebugLines debug;
  daemon.write("relay", "exit 3\n");
  // A stop without a daemon must complete without throwing; an exception here would fail the test.
  await(Vpn::stop());
  EXPECT_EQ(daemon.log().last(), "proxy-changed");
  EXPECT_TRUE(debug.lines().contains("daemon: stop: Связь со службой KOLV прервалась"));
}

TEST(Operations, AnswersAndFallBacks) {
  StandIn daemon;
  daemon.write("version", "0.9.8-30 core 5.1.0\n");
  daemon.write("relay", R"(on foreign {"id":$ID,"result":""}
on network {"id":$ID,"result":{"iface":"eth0"}}
on ping {"id":$ID,"result":[12,-1,30.7]}
on state {"id":$ID,"result":{"state":"on","error":null,"since":42,"mode":"proxy"}}
serve
)");
  // The daemon's empty string means no foreign adapter and becomes an empty optional.
  EXPECT_EQ(await(DesktopVpn::foreign()), std::nullopt);
  // A missing type is left empty instead of making the answer fail.
  EXPECT_EQ(await(Vpn::network()), (VpnNetwork{"", "eth0"}));
  EXPECT_EQ(await(Vpn::state()), (VpnStatus{"on", std::nullopt, 42}));
  EXPECT_EQ(await(Vpn::coreVersion()), "5.1.0");  // shipped: no request
  // The number 8.0 must survive decoding and encoding, so it has to reach the daemon as 8.0 and
  // not as 8.
  json::Array outbounds{*json::decode(R"({"tag":"a","mux":{"concurrency":8.0}})")};
  // Times are cut to whole numbers, not rounded: 30.7 gives 30. A -1 passes through unchanged.
  EXPECT_EQ(await(Vpn::ping(outbounds)), QList<int>({12, -1, 30}));
  // The id is 4 because foreign, network and state took 1 to 3 and coreVersion sent nothing.
  EXPECT_EQ(daemon.requests().last(),
            R"(< {"id":4,"method":"ping","params":{"outbounds":"[{\"tag\":\"a\",\"mux\":{\"concurrency\":8.0}}]","timeout":3,"url":")" +
                DesktopVpn::settings().pingUrl + R"(","workers":32}})");
}

TEST(Operations, DaemonThatCannotBeHeardGivesTheFixedValues) {
  StandIn daemon;
  daemon.write("relay", "exit 3\n");  // and no version file: the shipped program says nothing
  EXPECT_EQ(await(Vpn::state()), VpnStatus::off());
  EXPECT_EQ(await(Vpn::network()), VpnNetwork{});
  EXPECT_EQ(await(DesktopVpn::foreign()), std::nullopt);
  EXPECT_EQ(await(Vpn::coreVersion()), "?");
  // Ping has no fixed value to fall back on, so the loss of the link reaches the caller as an
  // error.
  EXPECT_EQ(failureOf(Vpn::ping({})), "Связь со службой KOLV прервалась");
}

TEST(Operations, ForeignAdapterName) {
  StandIn daemon;
  // The counterpart of the empty answer above: a name that is not empty comes back as it is.
  daemon.write("relay", "on foreign {\"id\":$ID,\"result\":\"Other VPN\"}\nserve\n");
  EXPECT_EQ(await(DesktopVpn::foreign()), "Other VPN");
}

}  // namespace
}  // namespace kolv::test
