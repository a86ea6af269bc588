// `kolvd core` for the engine benchmark, without the rest of the daemon.
#include <string>

#include "desktop/child.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "core") return 64;
  return kolvd::runCore();
}
