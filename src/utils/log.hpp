#pragma once
// Logging front end. Messages start with a bracketed component tag: VLOG_INFO("[Store] opened {}", path).
// A translation unit may define VLOG_TARGET before including this header to log under its own target
// (the level filter can treat targets apart, e.g. the DevTools client is capped at warnings).

#include <fmt/format.h>

#include <string>

namespace velkor::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Location {
  const char* file;
  int line;
  const char* target;
};

// Whether an event at this level and target passes the level filter.
bool enabled(Level level, const char* target) noexcept;
// Writes one event to every output. Never throws.
void write(Level level, const Location& where, std::string message) noexcept;

}  // namespace velkor::log

#ifndef VLOG_TARGET
#define VLOG_TARGET "velkor"
#endif

#define VLOG_AT(level, ...)                                                                          \
  do {                                                                                               \
    if (::velkor::log::enabled(level, VLOG_TARGET))                                                  \
      ::velkor::log::write(level, ::velkor::log::Location{__FILE__, __LINE__, VLOG_TARGET},          \
                           ::fmt::format(__VA_ARGS__));                                              \
  } while (0)

#define VLOG_TRACE(...) VLOG_AT(::velkor::log::Level::Trace, __VA_ARGS__)
#define VLOG_DEBUG(...) VLOG_AT(::velkor::log::Level::Debug, __VA_ARGS__)
#define VLOG_INFO(...) VLOG_AT(::velkor::log::Level::Info, __VA_ARGS__)
#define VLOG_WARN(...) VLOG_AT(::velkor::log::Level::Warn, __VA_ARGS__)
#define VLOG_ERROR(...) VLOG_AT(::velkor::log::Level::Error, __VA_ARGS__)
