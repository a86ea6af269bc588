/*
 * Passes the arguments after the program name to runCommandLine and exits with its result.
 */
#include <string>
#include <vector>

#include "desktop/cli.h"

int main(int argc, char** argv) {
  return kolvd::runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
}
