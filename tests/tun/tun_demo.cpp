// The whole-computer mode shown step by step (scripts/run): the lab's client
// namespace with the real kolvd, a TUN start as the application writes it,
// traffic by address and by name, the DNS guard, a probe, the stop and what
// is left. Needs root. Exit 0 when every step did what it should.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/config/tun_config.h"
#include "kolvcore/tun_linux.h"
#include "tun_lab.h"

using kolv::json::Array;
using kolv::json::Object;
using kolv::json::Value;
using tunlab::Lab;

namespace {

// Counts the steps that went wrong; the summary line and the exit status at the end of main come
// from it.
int failures = 0;

// A step that is not ok is marked and counted, but the run goes on, so the later steps are still
// shown. Lines that only inform leave ok at its default.
void show(const char* what, const std::string& text, bool ok = true) {
  std::printf("%-10s %s%s\n", what, text.c_str(), ok ? "" : "  <- not as it should be");
  if (!ok) ++failures;
}

// An empty text means the reply has no error string, and the callers take that as success.
std::string errorOf(const Value& reply) {
  const Value* e = reply.find("error");
  return e && e->isString() ? e->str() : "";
}

}  // namespace

int main() {
  Lab lab;
  std::string why;
  if (!lab.start(why)) {
    std::fprintf(stderr, "tun_demo: the namespace lab cannot be made here: %s\n", why.c_str());
    return 77;  // as the lab's tests skip: nothing was tried
  }
  // The probes below start from the client's namespace, since this thread stays in it. The order
  // of declaration matters: the daemon goes first and can still stop its tunnel, then the thread
  // returns to its old namespace, and the lab is taken down last.
  tunlab::Enter in(lab.clientNs());
  tunlab::Daemon daemon;
  if (!daemon.start(lab, KOLVD, why)) {
    std::fprintf(stderr, "tun_demo: %s\n", why.c_str());
    return 1;
  }
  show("lab", std::string("client namespace ") + lab.clientName() + ", location " + tunlab::locationAddr + ":" +
                  std::to_string(tunlab::locationPort) + ", web " + tunlab::webAddr + " (" + tunlab::webName + ")");
  // Taken before the tunnel exists, to be compared with the same request after the stop.
  std::string direct = tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why).value_or(why);
  show("direct", "GET http://" + std::string(tunlab::webAddr) + "/ -> " + direct.substr(0, direct.find('\n')));

  Value config = kolv::tun_config::desktopConfig(Lab::locationConfig(), false, false);
  std::string e = errorOf(daemon.call("start", Object{{"config", kolv::json::encode(config)}}));
  show("start", "tun mode -> " + (e.empty() ? std::string("on") : e), e.empty());
  // Without a tunnel the remaining steps would prove nothing, so the daemon's log is printed and
  // the run ends here.
  if (!e.empty()) {
    std::fputs(daemon.log().c_str(), stderr);
    return 1;
  }

  std::string got = tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why).value_or(why);
  // The web server's answer names the peer it saw, so this text tells which way the request went.
  show("address", "GET http://" + std::string(tunlab::webAddr) + "/ -> " + got.substr(0, got.find('\n')),
       got == "kolv-web 198.51.100.10\n");
  auto address = tunlab::dnsQuery("172.19.0.2", tunlab::webName, why);
  show("name", std::string(tunlab::webName) + " at the tunnel's DNS -> " + address.value_or(why), address == tunlab::webAddr);
  // The lab does run a DNS listener at this address, so silence or an error means the query was
  // held back. Here an answer is the failure.
  auto around = tunlab::dnsQuery(tunlab::locationAddr, tunlab::webName, why);
  show("guard", std::string("DNS to ") + tunlab::locationAddr + " around the tunnel -> " +
                    (around ? "answered " + *around : "refused, as it should be (" + why + ")"),
       !around);
  Value ping = daemon.call("ping", Object{{"outbounds", kolv::json::encode(Array{Lab::locationOutbound()})},
                                          {"timeout", 5},
                                          {"url", "http://" + std::string(tunlab::webAddr) + ":" +
                                                      std::to_string(tunlab::slowPort) + "/"},
                                          {"workers", 1}});
  const Value* results = ping.find("result");
  // The slow port delays its answer, so a working probe must report a time above zero; a missing
  // or non-numeric result counts as -1 and fails.
  show("ping", "the location's outbound -> " + (results ? kolv::json::encode(*results) : errorOf(ping)) + " ms",
       results && results->isArray() && results->size() == 1 && results->items()[0].asInt64().value_or(-1) > 0);

  e = errorOf(daemon.call("stop", Value::object()));
  show("stop", e.empty() ? "off" : e, e.empty());
  std::string left;
  for (const std::string& l : kolvcore::tun::leftovers()) left += (left.empty() ? "" : ", ") + l;
  show("left", left.empty() ? "nothing of the tunnel" : left, left.empty());
  got = tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why).value_or(why);
  show("direct", "GET http://" + std::string(tunlab::webAddr) + "/ -> " + got.substr(0, got.find('\n')), got == direct);
  // The second format has no conversion, and printf ignores the extra argument.
  std::printf(failures ? "whole-computer mode: %d steps failed\n" : "whole-computer mode: done\n", failures);
  return failures ? 1 : 0;
}
