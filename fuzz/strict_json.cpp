// The JSON readers: the strict one accepts a subset of what the plain one accepts, with the same value,
// and neither accepts a NUL byte nor a value nesting deeper than the reader's limit.

#include "core/bounded_json.hpp"
#include "core/strict_json.hpp"
#include "fuzz_check.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velkor::fuzz::as_text(data, size);
  const auto strict = velkor::parse_json_unique_keys(text);
  const auto loose = velkor::parse_json(text);
  if (strict) {
    FUZZ_CHECK(loose.has_value(), "strict reader accepted what the plain one refused");
    FUZZ_CHECK(*loose == *strict, "the readers disagree on the value");
  }
  if (text.find('\0') != std::string_view::npos) FUZZ_CHECK(!loose && !strict, "a NUL byte was accepted");
  if (!velkor::json_depth_within(text)) FUZZ_CHECK(!loose && !strict, "a value deeper than the limit was read");
  if (loose) {
    auto again = velkor::parse_json(velkor::dump_compact(*loose));
    FUZZ_CHECK(again.has_value(), "compact text of a value does not read back");
  }
  return 0;
}
