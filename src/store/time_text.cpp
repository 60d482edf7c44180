/*
 * Splits a time into whole seconds and microseconds, then prints both as UTC text.
 */
#include "store/time_text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace velkor::store {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  // Floor, not truncation: -1.5 s gives second -2 and fraction 500000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  const auto frac = (micros - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}+00:00", fmt::gmtime(std::chrono::system_clock::to_time_t(secs)), frac);
}

}  // namespace velkor::store
