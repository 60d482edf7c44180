#pragma once
// The processor time a process has taken so far (user and system), in seconds, for the benchmarks that set
// their own time beside a child's: 0 is this process.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace velkor::testing {

inline double cpu_seconds(pid_t pid) {
  std::ifstream stat(pid == 0 ? "/proc/self/stat" : fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // After the command's name in brackets: the state is field 3, utime and stime fields 14 and 15.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace velkor::testing
