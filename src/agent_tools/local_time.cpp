/*
 * Breaks the time down with localtime_r and formats it into 64 bytes; a result of 64 or more bytes
 * comes back empty.
 */
#include "agent_tools/local_time.hpp"

#include <ctime>

namespace velkor::agent_tools {

std::string local_time_text(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace velkor::agent_tools
