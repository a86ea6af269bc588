// main for the tests that start the daemon in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // The engine wrapper's helper thread waits on a static condition variable
  // until the process ends; running the static destructors under it blocks.
  ::_exit(code);
}
