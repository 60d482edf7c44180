// The bounded reader: it reads exactly what the plain reader reads within its limits, with the same value,
// and refuses the rest; the depth and widths are measured here without recursion, on the plain reader's
// value, which at these input lengths can still be built. The plain reader's own tree builder (members
// appended as read, a repeated name settled when its object closes) builds what nlohmann's builder does,
// member order included, and takes the same texts.

#include <utility>
#include <vector>

#include "core/bounded_json.hpp"
#include "fuzz_check.hpp"
#include "utils/json.hpp"

namespace {

constexpr velkor::JsonLimits kLimits{.max_depth = 12, .max_bytes = 2048, .max_object_members = 24};

bool within(const velkor::Json& root) {
  std::vector<std::pair<const velkor::Json*, std::size_t>> open{{&root, 0}};
  while (!open.empty()) {
    auto [value, depth] = open.back();
    open.pop_back();
    if (!value->is_structured()) continue;
    if (depth + 1 > kLimits.max_depth) return false;
    if (value->is_object() && value->size() > kLimits.max_object_members) return false;
    for (const auto& child : *value) open.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velkor::fuzz::as_text(data, size);
  const auto bounded = velkor::parse_bounded_json(text, kLimits);
  const auto plain = velkor::parse_json(text);
  if (text.find('\0') == std::string_view::npos && velkor::json_depth_within(text)) {
    const auto reference = velkor::Json::parse(text, nullptr, false);
    FUZZ_CHECK(plain.has_value() == !reference.is_discarded(), "the tree builder and nlohmann's take other texts");
    if (plain) FUZZ_CHECK(*plain == reference, "the tree builder built another value than nlohmann's");
  }
  if (bounded) {
    FUZZ_CHECK(plain.has_value() && *plain == *bounded, "the bounded reader read what the plain one did not");
  }
  // A member given twice counts twice while reading and once in the value, and its first value, however
  // deep, is not in the value at all: a value within the limits may come of a text that is not. The depth
  // is the text's, measured on the text.
  if (plain && text.size() <= kLimits.max_bytes && within(*plain) &&
      velkor::json_depth_within(text, kLimits.max_depth)) {
    FUZZ_CHECK(bounded.has_value() || bounded.error().detail().find("members") != std::string::npos,
               "text within the limits was refused");
  }
  if (plain && !within(*plain)) FUZZ_CHECK(!bounded, "text past the limits was read");
  if (!bounded) FUZZ_CHECK(bounded.error().detail().size() < 1024, "a refusal quotes too much of the text");
  return 0;
}
