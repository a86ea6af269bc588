// Stand-in system side: no proxy settings to change, no network to report.
#include "desktop/system.h"

namespace kolvd {

namespace {

class NoSystem final : public System {
 public:
  std::string foreign() override { return ""; }
  NetworkInfo network() override { return {}; }
  Error proxyUp(int, const Peer&) override { return {}; }
  void recover() override {}
  void restore() override {}
  Error tunUp() override { return {}; }
  void tunDown() override {}
};

}  // namespace

std::unique_ptr<System> newSystem(const std::string&) { return std::make_unique<NoSystem>(); }

}  // namespace kolvd
