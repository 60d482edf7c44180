#include "llm/transports/event_fields.hpp"

#include <simdjson.h>

#include <cstring>
#include <string>

#include "core/bounded_json.hpp"

namespace velkor::llm {

namespace od = simdjson::ondemand;

namespace {

// Bytes a string holds once the byte carrying of parse_provider_json saw a character of its range.
bool carried_range(std::string_view s) { return s.find("\xF4\x8F") != std::string_view::npos; }

// Reads one value whole, as the full reader would, keeping nothing: every string unescaped, every number
// converted, every container's members walked, `depth` the levels of nesting around it.
template <typename V>
simdjson::error_code check_value(V& v, std::size_t depth) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      if (depth + 1 > kJsonMaxDepth) return simdjson::DEPTH_ERROR;
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      for (auto field : obj) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        od::value inner;
        if (auto e = field.value().get(inner)) return e;
        if (auto e = check_value(inner, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      if (depth + 1 > kJsonMaxDepth) return simdjson::DEPTH_ERROR;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto item : arr) {
        od::value inner;
        if (auto e = item.get(inner)) return e;
        if (auto e = check_value(inner, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::number: {
      od::number n;
      return v.get_number().get(n);
    }
    case od::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return e;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

}  // namespace

struct EventFields::Impl {
  od::parser parser{kJsonMaxBytes};
  std::string padded;  // the text with the room the parser reads past its end
};

EventFields::EventFields() : impl_(std::make_unique<Impl>()) {}
EventFields::~EventFields() = default;

bool EventFields::read(std::string_view text, std::span<const FieldPath> wanted, std::string_view index_member) {
  strings_.fill(std::nullopt);
  index_.reset();
  if (wanted.size() > kMaxFields || text.size() > kJsonMaxBytes) return false;
  // A NUL byte ends nlohmann's input and is refused before it; the parser must not read past it either.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  std::string& buf = impl_->padded;
  buf.assign(text);
  buf.append(simdjson::SIMDJSON_PADDING, ' ');
  od::document doc;
  if (impl_->parser.iterate(buf.data(), text.size(), buf.size()).get(doc)) return false;
  od::object root;
  if (doc.get_object().get(root)) return false;
  for (auto field : root) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return false;
    bool outer = false;  // the key is the outer member of a nested path
    bool taken = false;
    for (std::size_t i = 0; i < wanted.size() && !taken; ++i) {
      if (wanted[i].member != key) continue;
      if (wanted[i].inner.empty()) {
        std::string_view s;
        od::json_type type;
        if (value.type().get(type) || type != od::json_type::string || value.get_string().get(s) || carried_range(s))
          return false;
        strings_[i] = s;
        taken = true;
      } else {
        outer = true;
        strings_[i].reset();  // a member given again replaces what the earlier one held
      }
    }
    if (taken) continue;
    if (!index_member.empty() && key == index_member) {
      od::json_type type;
      if (value.type().get(type) || type != od::json_type::number) return false;
      od::number n;
      if (value.get_number().get(n)) return false;
      if (n.is_uint64()) index_ = n.get_uint64();
      else if (n.is_int64() && n.get_int64() >= 0) index_ = static_cast<std::uint64_t>(n.get_int64());
      else return false;
      continue;
    }
    if (outer) {
      od::object inner;
      if (value.get_object().get(inner)) return false;
      for (auto member : inner) {
        std::string_view inner_key;
        od::value inner_value;
        if (member.unescaped_key().get(inner_key) || member.value().get(inner_value)) return false;
        bool taken = false;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
          if (wanted[i].member != key || wanted[i].inner != inner_key) continue;
          std::string_view s;
          od::json_type type;
          if (inner_value.type().get(type) || type != od::json_type::string || inner_value.get_string().get(s) ||
              carried_range(s))
            return false;
          strings_[i] = s;
          taken = true;
          break;
        }
        if (!taken && check_value(inner_value, 2)) return false;
      }
      continue;
    }
    if (check_value(value, 1)) return false;
  }
  // Nothing but white space may follow the value.
  return doc.current_location().error() != simdjson::SUCCESS;
}

}  // namespace velkor::llm
