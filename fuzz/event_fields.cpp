// The one-pass reader of stream events against the full reader, with the members each decoder asks for:
// whatever it takes, the full reader takes too (it never lets through what the bounded reader refuses), and
// it reads the same strings and index; so does its flat first pass alone. The compact reader's strings and
// integers read as the full reader's, and a value taken out of a full read is the full reader's value.

#include <optional>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "llm/transports/event_fields.hpp"
#include "llm/transports/reply_decoder.hpp"
#include "llm/transports/wire.hpp"

namespace {

using namespace velkor;
using namespace velkor::llm;

// What `fields` read of `input` against the full reader.
void compare(const EventFields& fields, std::string_view input, std::span<const FieldPath> wanted,
             std::string_view index_member) {
  auto full = parse_provider_json(input, "event");
  FUZZ_CHECK(full.has_value(), "the one-pass read took what the full reader refuses");
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const Json* v = wire::member(*full, wanted[i].member);
    if (v != nullptr && !wanted[i].inner.empty()) v = wire::member(*v, wanted[i].inner);
    const auto mine = fields.string(i);
    if (!mine) {
      FUZZ_CHECK(v == nullptr, "a member the one-pass read missed");
      continue;
    }
    FUZZ_CHECK(v != nullptr && v->is_string() && restore_bytes(v->get_ref<const std::string&>()) == *mine,
               "a string read differently");
  }
  if (index_member.empty()) return;
  const Json* index = wire::member(*full, index_member);
  FUZZ_CHECK(fields.index().has_value() == (index != nullptr), "the index read differently");
  if (index != nullptr) {
    FUZZ_CHECK(index->is_number_integer() && index->get<std::int64_t>() >= 0 && index->get<std::uint64_t>() == *fields.index(),
               "the index read differently");
  }
}

// A value taken out of the read is the full reader's value at the same path.
void compare_tree(const EventFields& fields, std::string_view input, std::span<const std::string_view> path) {
  std::optional<Json> mine;
  if (!fields.tree(path, mine)) return;
  auto full = parse_provider_json(input, "event");
  FUZZ_CHECK(full.has_value(), "a tree was taken from what the full reader refuses");
  const Json* v = &*full;
  for (const std::string_view step : path) {
    FUZZ_CHECK(v->is_object(), "a tree was taken through a member that is not an object");
    v = wire::member(*v, step);
    if (v == nullptr) break;
  }
  FUZZ_CHECK(mine.has_value() == (v != nullptr), "a tree was found where the full reader has none, or missed");
  if (v != nullptr) FUZZ_CHECK(*mine == *v && mine->dump() == v->dump(), "a tree read differently");
}

void check(std::string_view input, std::span<const FieldPath> wanted, std::string_view index_member) {
  static constexpr std::string_view kUsage[] = {"response", "usage"};
  static constexpr std::string_view kDelta[] = {"delta"};
  EventFields fields;
  // The flat pass alone, then the whole read (which it starts with).
  if (fields.read_flat(input, wanted, index_member)) compare(fields, input, wanted, index_member);
  if (fields.read(input, wanted, index_member)) {
    compare(fields, input, wanted, index_member);
    compare_tree(fields, input, kUsage);
    compare_tree(fields, input, kDelta);
  }
}

// The compact reader's JSON string and integer against the full reader of the same value.
void check_compact(std::string_view input) {
  CompactEvent compact;
  std::string_view text;
  if (compact.start(input) && compact.string(text) && compact.at_end()) {
    auto full = parse_provider_json(input, "value");
    FUZZ_CHECK(full.has_value() && full->is_string(), "the compact read took a string the full reader refuses");
    FUZZ_CHECK(restore_bytes(full->get_ref<const std::string&>()) == text, "the compact read read a string differently");
  }
  std::uint64_t index = 0;
  if (compact.start(input) && compact.index(index) && compact.at_end()) {
    auto full = parse_provider_json(input, "value");
    FUZZ_CHECK(full.has_value() && full->is_number_unsigned() && full->get<std::uint64_t>() == index,
               "the compact read read an index differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr FieldPath kResponses[] = {{"type", {}}, {"delta", {}}, {"item_id", {}}, {"item", "type"}};
  static constexpr FieldPath kMessages[] = {
      {"type", {}}, {"delta", "type"}, {"delta", "text"}, {"delta", "thinking"}, {"delta", "partial_json"}};
  const std::string_view input = fuzz::as_text(data, size);
  check(input, kResponses, {});
  check(input, kMessages, "index");
  check_compact(input);
  return 0;
}
