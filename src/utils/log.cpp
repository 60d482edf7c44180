#include "utils/log.hpp"

#include <cstdio>

namespace velkor::log {

// Minimal sink until the structured logger is installed: errors and warnings to standard error.
bool enabled(Level level, const char*) noexcept { return level >= Level::Info; }

void write(Level level, const Location& where, std::string message) noexcept {
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::fprintf(stderr, "%s %s:%d %s\n", names[static_cast<int>(level)], where.file, where.line, message.c_str());
}

}  // namespace velkor::log
