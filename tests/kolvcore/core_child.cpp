// `kolvd core` as the daemon starts it, until the word is wired into kolvd.
#include "desktop/child.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "core") return 64;
  return kolvd::runCore();
}
