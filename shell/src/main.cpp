#include <csignal>
#include <cstdio>

#include "utils/log.hpp"

int main(int, char**) {
  // Writes to a pipe whose reader died must fail with EPIPE, not kill the program.
  std::signal(SIGPIPE, SIG_IGN);
  VLOG_INFO("[STARTUP] Velkor starting");
  std::puts("Velkor: the window shell is not built yet; nothing else to start.");
  return 0;
}
