#pragma once
// Logging front end. Messages start with a bracketed component tag: VLOG_INFO("[Store] opened {}", path).
// A translation unit may define VLOG_TARGET before including this header to log under its own target
// (the level filter can treat targets apart, e.g. the DevTools client is capped at warnings).
//
// Events may carry named fields and may sit inside named spans:
//   velkor::log::event(Level::Warn, VLOG_HERE, "[net] slow", {{"elapsed_ms", ms}, {"host", host}});
//   velkor::log::Span span(Level::Info, VLOG_HERE, "session", {{"session_id", id}});
// Until init_logging() (utils/log_setup.hpp) installs the structured setup, events at INFO and above go to
// standard error as plain lines.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace velkor::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Location {
  const char* file;
  int line;
  const char* target;
};

// The DevTools Protocol client logs under this target; the level filter caps it at warnings.
inline constexpr const char* kDevToolsTarget = "velkor::cdp";

// One named value of an event or span. Texts are kept as texts, numbers and booleans as themselves.
struct Field {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  template <typename T>
    requires std::same_as<std::remove_cvref_t<T>, bool>
  Field(std::string_view n, T v) : name(n), value(static_cast<bool>(v)) {}
  template <std::signed_integral T>
  Field(std::string_view n, T v) : name(n), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n), value(static_cast<double>(v)) {}
  template <typename T>
    requires std::convertible_to<const T&, std::string_view>
  Field(std::string_view n, const T& v) : name(n), value(std::string(std::string_view(v))) {}

  std::string_view name;
  Value value;
};

// Whether an event at this level and target passes the level filter.
bool enabled(Level level, const char* target) noexcept;
// Writes one event to every output. Never throws.
void write(Level level, const Location& where, std::string message) noexcept;
void write(Level level, const Location& where, std::string message, std::span<const Field> fields) noexcept;

// An event with fields; does nothing when the level filter drops it.
inline void event(Level level, const Location& where, std::string message,
                  std::initializer_list<Field> fields = {}) noexcept {
  if (enabled(level, where.target)) write(level, where, std::move(message), std::span<const Field>(fields));
}

struct SpanData;

// A named context entered on the calling thread when constructed and left when destroyed (or on exit()).
// Events written on that thread meanwhile carry it. Leave it on the thread that entered it.
class Span {
 public:
  Span(Level level, const Location& where, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Span(Span&& other) noexcept;
  Span& operator=(Span&&) = delete;

  void exit() noexcept;

 private:
  std::shared_ptr<const SpanData> data_;
};

}  // namespace velkor::log

#ifndef VLOG_TARGET
#define VLOG_TARGET "velkor"
#endif

#define VLOG_HERE ::velkor::log::Location{__FILE__, __LINE__, VLOG_TARGET}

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
