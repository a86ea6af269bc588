// Stands in for the engine child: brings the tunnel up, holds it while its
// standard input is open, takes it down when that ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kolvcore/tun_linux.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto settings = kolv::json::decode(argv[1]);
  if (!settings) return 2;
  std::string error;
  auto plan = kolvcore::tun::planFrom(*settings, error);
  if (error.empty()) {
    auto session = kolvcore::tun::up(plan, std::atoi(argv[2]), error);
    if (session.isUp()) {
      std::printf("up\n");
      std::fflush(stdout);
      char buf[256];
      while (read(0, buf, sizeof buf) > 0) {
      }
      session.down();
      std::printf("down\n");
      return 0;
    }
  }
  std::printf("error %s\n", error.c_str());
  return 1;
}
