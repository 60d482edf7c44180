#include "llm/transports/event_fields.hpp"

#include <simdjson.h>

#include <cstring>
#include <string>

#include "core/bounded_json.hpp"

namespace velkor::llm {

namespace {

// Bytes a string holds once the byte carrying of parse_provider_json saw a character of its range.
bool carried_range(std::string_view s) { return s.find("\xF4\x8F") != std::string_view::npos; }

// The string a wanted member holds; nothing (the read gives way) when it holds another kind or a
// character of the carried range.
std::optional<std::string_view> wanted_string(const simdjson::dom::element& value) {
  std::string_view s;
  if (value.get_string().get(s) || carried_range(s)) return std::nullopt;
  return s;
}

}  // namespace

// simdjson's DOM reader checks the whole text in its two passes (UTF-8, syntax, every string's escapes and
// every number, the nesting against the depth it is given) and leaves the members' keys and strings
// unescaped in its own buffers: what is wanted is then picked out of the document without a tree of values.
struct EventFields::Impl {
  simdjson::dom::parser parser{kJsonMaxBytes};
  std::string padded;  // the text with the room the parser reads past its end
  bool ready = false;
};

EventFields::EventFields() : impl_(std::make_unique<Impl>()) {}
EventFields::~EventFields() = default;

bool EventFields::read(std::string_view text, std::span<const FieldPath> wanted, std::string_view index_member) {
  strings_.fill(std::nullopt);
  index_.reset();
  if (wanted.size() > kMaxFields || text.size() > kJsonMaxBytes) return false;
  // A NUL byte ends nlohmann's input and is refused before it; the parser must not read past it either.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  // The bounded reader's depth, counted as it counts: the outermost object or array is one level.
  if (!impl_->ready) {
    if (impl_->parser.allocate(std::size_t{64} << 10, kJsonMaxDepth)) return false;
    impl_->ready = true;
  }
  std::string& buf = impl_->padded;
  buf.assign(text);
  buf.append(simdjson::SIMDJSON_PADDING, ' ');
  simdjson::dom::element root;
  if (impl_->parser.parse(buf.data(), text.size(), false).get(root)) return false;
  simdjson::dom::object object;
  if (root.get_object().get(object)) return false;
  for (const simdjson::dom::key_value_pair field : object) {
    bool outer = false;  // the key is the outer member of a nested path
    bool taken = false;
    for (std::size_t i = 0; i < wanted.size() && !taken; ++i) {
      if (wanted[i].member != field.key) continue;
      if (wanted[i].inner.empty()) {
        strings_[i] = wanted_string(field.value);
        if (!strings_[i]) return false;
        taken = true;
      } else {
        outer = true;
        strings_[i].reset();  // a member given again replaces what the earlier one held
      }
    }
    if (taken) continue;
    if (!index_member.empty() && field.key == index_member) {
      std::uint64_t u = 0;
      std::int64_t i = 0;
      if (field.value.is_uint64() && !field.value.get_uint64().get(u)) index_ = u;
      else if (field.value.is_int64() && !field.value.get_int64().get(i) && i >= 0) index_ = static_cast<std::uint64_t>(i);
      else return false;
      continue;
    }
    if (!outer) continue;
    simdjson::dom::object inner;
    if (field.value.get_object().get(inner)) return false;
    for (const simdjson::dom::key_value_pair member : inner) {
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].member != field.key || wanted[i].inner != member.key) continue;
        strings_[i] = wanted_string(member.value);
        if (!strings_[i]) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace velkor::llm
