// The main of every test executable. A peer that closes while a loopback server or client in the
// test still writes must show up as a write error, not end the whole test process: servers ignore
// SIGPIPE, and so do the tests that host them.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
