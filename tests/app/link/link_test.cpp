// The request link against the scripted stand-in relay.
#include <QJsonValue>

#include "link_testing.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// Checks DesktopVpn::call, which sends requests as JSON lines to a relay process and pairs the
// replies with them by id. Calls share the running relay; when it ends, the waiting ones fail with
// this text and the next call starts another, with the numbering carried on. Several tests make
// their calls before awaiting any, so that more than one request is open at once. Expected ids
// count from 1 because each test has a process of its own.
const QString kLost = "Связь со службой KOLV прервалась";

TEST(Link, TwoCallsBeforeTheRelayStartedShareItWithIdsOneAndTwo) {
  StandIn daemon;
  // The answer repeats the request's id, so a swapped pair of replies would show.
  daemon.write("relay", "on hello {\"id\":$ID,\"result\":\"h$ID\"}\nserve\n");
  auto first = DesktopVpn::call("hello");
  auto second = DesktopVpn::call("hello");
  EXPECT_EQ(await(std::move(first)), QJsonValue("h1"));
  EXPECT_EQ(await(std::move(second)), QJsonValue("h2"));
  EXPECT_EQ(daemon.requests(), QStringList({R"(< {"id":1,"method":"hello","params":{}})",
                                            R"(< {"id":2,"method":"hello","params":{}})"}));
  // A pid of 0 means that no second relay was logged.
  EXPECT_EQ(daemon.relayPid(2), 0);
}

TEST(Link, RepliesAreMatchedByIdAlone) {
  StandIn daemon;
  // For noise, the ids 99 and 0, the text that is not JSON, the array and the id given as a string
  // must all be passed over until the reply with 4. For float, an id such as 5.0 counts as 5. For
  // cr, a lone "\r" ends a line, so 7 is the result and the 70 after it finds no one waiting.
  daemon.write("relay",
               // Lines no one waits for come before the reply that counts.
               "on noise {\"id\":99,\"result\":1}\\n{\"id\":0,\"result\":2}\\nnot json\\n[1]\\n"
               "{\"id\":\"$ID\",\"result\":3}\\n{\"id\":$ID,\"result\":4}\n"
               "on plain {\"id\":$ID,\"result\":true}\n"
               "on bare {\"id\":$ID,\"error\":\"\"}\n"
               "on nullerror {\"id\":$ID,\"error\":null,\"result\":\"x\"}\n"
               "on float {\"id\":$ID.0,\"result\":5}\n"
               "on crlf {\"id\":$ID,\"result\":6}\\r\n"
               "on cr {\"id\":$ID,\"result\":7}\\r{\"id\":$ID,\"result\":70}\n"
               "serve\n");
  // A reply with an empty error and no result succeeds with null, and a null error counts as none.
  const struct {
    const char* method;
    QJsonValue result;
  } cases[] = {
      {"noise", 4},           {"plain", true}, {"bare", QJsonValue()}, {"nullerror", "x"},
      {"float", 5},           {"crlf", 6},     {"cr", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(await(DesktopVpn::call(c.method)), c.result) << c.method;
  }
}

TEST(Link, DaemonErrorTextPassesWordForWord) {
  StandIn daemon;
  daemon.write("relay",
               "on start {\"id\":$ID,\"result\":true,\"error\":\"config: outbounds.0.protocol.\"}\n"
               "serve\n");
  EXPECT_EQ(failureOf(DesktopVpn::call("start")), "config: outbounds.0.protocol.");
}

TEST(Link, LineEndsSplitAcrossReadsAndALastLineWithoutEnd) {
  StandIn daemon;
  // The three reads make sure all requests are open before a reply begins. The first reply breaks
  // inside the word "result", and its "\r" and "\n" arrive 30 ms apart, which must not upset the
  // lines after it. The third has no line end at all: it counts when the output closes, and must
  // be handled before the loss fails what still waits.
  daemon.write("relay",
               "read\nread\nread\n"
               "put {\"id\":1,\"res\npause 30\nput ult\":1}\\r\npause 30\n"
               "put \\n{\"id\":2,\"result\":2}\\r\\n{\"id\":3,\npause 30\nput \"result\":3}\n"
               "exit 0\n");
  auto a = DesktopVpn::call("a");
  auto b = DesktopVpn::call("b");
  auto c = DesktopVpn::call("c");
  EXPECT_EQ(await(std::move(a)), QJsonValue(1));
  EXPECT_EQ(await(std::move(b)), QJsonValue(2));
  EXPECT_EQ(await(std::move(c)), QJsonValue(3));
}

TEST(Link, ReplyAfterItsTimeOutChangesNothing) {
  StandIn daemon;
  // "later late" holds the reply back until the next request has been read, so it arrives for an
  // id that has already timed out.
  daemon.write("relay",
               "on late {\"id\":$ID,\"result\":\"late\"}\nlater late\n"
               "on state {\"id\":$ID,\"result\":\"state $ID\"}\nserve\n");
  EXPECT_EQ(failureOf(DesktopVpn::call("late", {}, 50ms)), "Служба KOLV не ответила вовремя");
  // The late reply reaches the app just before this one.
  EXPECT_EQ(await(DesktopVpn::call("state")), QJsonValue("state 2"));
  // One more round shows that the stale reply did not shift the pairing.
  EXPECT_EQ(await(DesktopVpn::call("state")), QJsonValue("state 3"));
  // A timeout fails its own request and leaves the relay running.
  EXPECT_EQ(daemon.relayPid(2), 0);
}

TEST(Link, RelayThatExitsAtOnceFailsTheCallAndTheNextCallStartsAnother) {
  StandIn daemon;
  daemon.write("relay.1", "exit 3\n");
  daemon.write("relay", "on hello {\"id\":$ID,\"result\":$ID}\nserve\n");
  EXPECT_EQ(failureOf(DesktopVpn::call("hello")), kLost);
  // The numbering goes on over the new relay.
  EXPECT_EQ(await(DesktopVpn::call("hello")), QJsonValue(2));
  EXPECT_NE(daemon.relayPid(2), 0);
  // A zombie still has its /proc entry, so this waits until the app has also reaped the process.
  EXPECT_TRUE(waitUntil([&] { return gone(daemon.relayPid(1)); }));
}

TEST(Link, LossFailsEveryWaitingRequestAndKillsTheRelay) {
  StandIn daemon;
  // Malformed UTF-8 ends the link while the relay itself would go on.
  daemon.write("relay.1", "read\nread\nput \\xff\\xfe\\n\nhang\n");
  daemon.write("relay", "on state {\"id\":$ID,\"result\":$ID}\nserve\n");
  auto a = DesktopVpn::call("a");
  // With 60 s to go, this failure has to come from the loss of the link and not from the request's
  // own timeout.
  auto b = DesktopVpn::call("b", {}, 60s);
  EXPECT_EQ(failureOf(std::move(a)), kLost);
  EXPECT_EQ(failureOf(std::move(b)), kLost);
  // The script sits in "hang" with its input open, so the relay goes away only when the app ends
  // it.
  EXPECT_TRUE(waitUntil([&] { return gone(daemon.relayPid(1)); }));
  // The two failed requests used up ids 1 and 2.
  EXPECT_EQ(await(DesktopVpn::call("state")), QJsonValue(3));
}

TEST(Link, ProgramThatCannotStartFailsEveryoneWaitingAndIsTriedAgain) {
  StandIn daemon;
  DebugLines debug;
  // The folder does not exist, so the program cannot be started at all. That gives a different
  // text from a relay that started and was lost.
  DesktopVpn::settings().daemonPath = QDir::temp().filePath("no-such-dir/kolvd");
  auto a = DesktopVpn::call("hello");
  auto b = DesktopVpn::call("hello");
  EXPECT_EQ(failureOf(std::move(a)), "Служба KOLV не отвечает");
  EXPECT_EQ(failureOf(std::move(b)), "Служба KOLV не отвечает");
  // Two calls failed but one line was written: they shared a single attempt to start.
  EXPECT_EQ(debug.lines().filter(QRegularExpression("^daemon: ")).size(), 1) << debug.lines().join("|");

  DesktopVpn::settings().daemonPath = KOLV_STANDIN;
  daemon.write("relay", "on hello {\"id\":$ID,\"result\":$ID}\nserve\n");
  // The id is 1 because the requests that found no program took no number.
  EXPECT_EQ(await(DesktopVpn::call("hello")), QJsonValue(1));
}

// Lines longer than the pipe takes at once wait in the app and go out whole
// and in order once the relay reads again.
TEST(Link, ALongRequestGoesOutWholeWhileTheRelayIsSlowToRead) {
  StandIn daemon;
  // The pause keeps the relay from reading for 200 ms, while both requests are already on their
  // way.
  daemon.write("relay", "pause 200\non check {\"id\":$ID,\"result\":$ID}\nserve\n");
  QJsonObject params;
  // This is well above the 65536 bytes a Linux pipe holds by default, so one write cannot take it
  // all.
  params.insert("config", QString(300000, 'k'));
  auto first = DesktopVpn::call("check", params);
  // The short request has to queue behind the unwritten rest of the first; written straight away
  // it would land in the middle of that line.
  auto second = DesktopVpn::call("check");
  EXPECT_EQ(await(std::move(first)), QJsonValue(1));
  EXPECT_EQ(await(std::move(second)), QJsonValue(2));
  const QStringList requests = daemon.requests();
  // Stops here on a wrong count, because the next lines index into the list.
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests[0], R"(< {"id":1,"method":"check","params":{"config":")" + QString(300000, 'k') + "\"}}");
  EXPECT_EQ(requests[1], R"(< {"id":2,"method":"check","params":{}})");
}

// A relay whose input has gone while most of a request is still unwritten:
// the write fails quietly (no SIGPIPE takes the app down) and the request
// ends with the link.
TEST(Link, ARelayThatNoLongerReadsFailsARequestQuietly) {
  StandIn daemon;
  // The input closes while the output stays open for another 300 ms, so the app meets a failing
  // write before it sees the relay end.
  daemon.write("relay.1", "shut\npause 300\nexit 0\n");
  daemon.write("relay", "on state {\"id\":$ID,\"result\":$ID}\nserve\n");
  QJsonObject params;
  params.insert("config", QString(300000, 'k'));
  EXPECT_EQ(failureOf(DesktopVpn::call("start", params)), kLost);
  // The request that was cut short keeps its number, so this one is 2, and it is answered by a new
  // relay.
  EXPECT_EQ(await(DesktopVpn::call("state")), QJsonValue(2));
}

TEST(Link, ParamsGoAsGiven) {
  StandIn daemon;
  daemon.write("relay", "on check {\"id\":$ID,\"result\":null}\nserve\n");
  QJsonObject params;
  // The space and the 1.50 must arrive unchanged: the config is text to the link, and just its
  // quotes are escaped.
  params.insert("config", "{\"a\": 1.50}");
  // A null result without an error is a success, not a failure.
  EXPECT_EQ(await(DesktopVpn::call("check", params)), QJsonValue());
  EXPECT_EQ(daemon.requests(),
            QStringList({R"(< {"id":1,"method":"check","params":{"config":"{\"a\": 1.50}"}})"}));
}

}  // namespace
}  // namespace kolv::test
