#pragma once
// What a fuzz target uses beyond the input: a check that stops the run with the reason (libFuzzer and the
// replay driver both report an abort with the input that caused it) and a reader of the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition, what)                                                           \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, (what)); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

namespace velkor::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte as a small choice (0 when the input is empty) and the rest of the input.
inline unsigned char take_choice(std::string_view& input) {
  if (input.empty()) return 0;
  const auto choice = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  return choice;
}

}  // namespace velkor::fuzz
