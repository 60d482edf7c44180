#include <cstdio>

#include "utils/log.hpp"

int main(int, char**) {
  VLOG_INFO("[STARTUP] Velkor starting");
  std::puts("Velkor: the window shell is not built yet; nothing else to start.");
  return 0;
}
