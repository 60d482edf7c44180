#include "llm/transports/event_fields.hpp"

#include <simdjson.h>

#include <cstring>
#include <string>

#include "core/bounded_json.hpp"
#include "utils/ascii.hpp"
#include "utils/json.hpp"
#include "utils/utf8.hpp"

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

// Key equality with the lengths compared first and the bytes by memcmp itself: most keys differ in length
// from most wanted names, and this runs for every pair of them.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// simdjson's DOM reader checks the whole text in its two passes (UTF-8, syntax, every string's escapes and
// every number, the nesting against the depth it is given) and leaves the members' keys and strings
// unescaped in its own buffers: what is wanted is then picked out of the document without a tree of values.
struct EventFields::Impl {
  simdjson::dom::parser parser{kJsonMaxBytes};
  std::string padded;  // the text with the room the parser reads past its end
  bool ready = false;
  // The flat pass: its reader, and a key with escapes of each level, kept while its value is read.
  CompactEvent flat;
  std::array<std::string, 2> keys;
  // The document of the last read that took its text through the full pass, while `whole` says it is one.
  simdjson::dom::element root;
  bool whole = false;
};

EventFields::EventFields() : impl_(std::make_unique<Impl>()) {}
EventFields::~EventFields() = default;

bool EventFields::read_flat(std::string_view text, std::span<const FieldPath> wanted, std::string_view index_member) {
  strings_.fill(std::nullopt);
  index_.reset();
  impl_->whole = false;
  if (wanted.size() > kMaxFields) return false;
  CompactEvent& r = impl_->flat;
  if (!r.start(text)) return false;
  r.skip_space();
  if (!r.take('{') || !flat_members(wanted, {}, index_member)) return false;
  r.skip_space();
  return r.at_end();
}

// The members of an object up to its closing brace, from right after its opening one: of the event itself
// (`outer` empty), or of the member `outer` names.
bool EventFields::flat_members(std::span<const FieldPath> wanted, std::string_view outer, std::string_view index_member) {
  CompactEvent& r = impl_->flat;
  r.skip_space();
  if (r.take('}')) return true;
  for (;;) {
    r.skip_space();
    std::string_view key;
    if (!r.string(key)) return false;
    if (r.in_scratch(key)) {
      std::string& kept = impl_->keys[outer.empty() ? 0 : 1];
      kept.assign(key);
      key = kept;
    }
    r.skip_space();
    if (!r.take(':')) return false;
    r.skip_space();
    bool read = false;
    if (outer.empty()) {
      bool is_outer = false;
      std::size_t slot = kMaxFields;
      for (std::size_t i = 0; i < wanted.size() && slot == kMaxFields; ++i) {
        if (!same_key(wanted[i].member, key)) continue;
        if (wanted[i].inner.empty()) {
          slot = i;
        } else {
          is_outer = true;
          strings_[i].reset();  // a member given again replaces what the earlier one held
        }
      }
      if (slot != kMaxFields) {
        if (r.peek() != '"' || !flat_value(slot)) return false;
        read = true;
      } else if (!index_member.empty() && same_key(key, index_member)) {
        std::uint64_t u = 0;
        if (!r.index(u)) return false;
        index_ = u;
        read = true;
      } else if (is_outer) {
        if (!r.take('{') || !flat_members(wanted, key, {})) return false;
        read = true;
      }
    } else {
      for (std::size_t i = 0; i < wanted.size() && !read; ++i) {
        if (!same_key(wanted[i].member, outer) || !same_key(wanted[i].inner, key)) continue;
        if (r.peek() != '"' || !flat_value(i)) return false;
        read = true;
      }
    }
    if (!read && !flat_value(kMaxFields)) return false;
    r.skip_space();
    if (r.take(',')) continue;
    return r.take('}');
  }
}

bool EventFields::flat_value(std::size_t slot) {
  CompactEvent& r = impl_->flat;
  switch (r.peek()) {
    case '"': {
      std::string_view s;
      if (!r.string(s)) return false;
      if (slot == kMaxFields) return true;
      if (r.in_scratch(s)) {
        unescaped_[slot].assign(s);
        s = unescaped_[slot];
      }
      strings_[slot] = s;
      return true;
    }
    case 't': return r.literal("true");
    case 'f': return r.literal("false");
    case 'n': return r.literal("null");
    case '[':
    case '{': {
      const char close = r.peek() == '[' ? ']' : '}';
      (void)r.take(r.peek());
      r.skip_space();
      return r.take(close);
    }
    default: {
      std::uint64_t ignored = 0;
      return r.index(ignored);
    }
  }
}

bool EventFields::read(std::string_view text, std::span<const FieldPath> wanted, std::string_view index_member) {
  if (read_flat(text, wanted, index_member)) return true;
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
      if (!same_key(wanted[i].member, field.key)) continue;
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
    if (!index_member.empty() && same_key(field.key, index_member)) {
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
        if (!same_key(wanted[i].member, field.key) || !same_key(wanted[i].inner, member.key)) continue;
        strings_[i] = wanted_string(member.value);
        if (!strings_[i]) return false;
        break;
      }
    }
  }
  impl_->root = root;
  impl_->whole = true;
  return true;
}

namespace {

// `value` as the full reader builds it, where it builds it the same way: objects (of a key given twice the
// last value, in the first one's place), arrays, strings without a carried character, integers, booleans and
// null. False for anything else (a float, a carried character), and the caller reads the event whole.
bool as_tree(const simdjson::dom::element& value, nlohmann::ordered_json& out) {
  switch (value.type()) {
    case simdjson::dom::element_type::OBJECT: {
      out = nlohmann::ordered_json::object();
      for (const simdjson::dom::key_value_pair member : simdjson::dom::object(value)) {
        if (carried_range(member.key)) return false;
        nlohmann::ordered_json inner;
        if (!as_tree(member.value, inner)) return false;
        out[std::string(member.key)] = std::move(inner);
      }
      return true;
    }
    case simdjson::dom::element_type::ARRAY: {
      out = nlohmann::ordered_json::array();
      for (const simdjson::dom::element item : simdjson::dom::array(value)) {
        nlohmann::ordered_json inner;
        if (!as_tree(item, inner)) return false;
        out.push_back(std::move(inner));
      }
      return true;
    }
    case simdjson::dom::element_type::STRING: {
      const auto s = wanted_string(value);
      if (!s) return false;
      out = std::string(*s);
      return true;
    }
    // The full reader keeps a number without a sign as unsigned.
    case simdjson::dom::element_type::INT64: {
      const std::int64_t n = std::int64_t(value);
      if (n >= 0) out = static_cast<std::uint64_t>(n);
      else out = n;
      return true;
    }
    case simdjson::dom::element_type::UINT64: out = std::uint64_t(value); return true;
    case simdjson::dom::element_type::BOOL: out = bool(value); return true;
    case simdjson::dom::element_type::NULL_VALUE: out = nullptr; return true;
    case simdjson::dom::element_type::DOUBLE: return false;
  }
  return false;
}

}  // namespace

bool EventFields::tree(std::span<const std::string_view> path, std::optional<nlohmann::ordered_json>& out) const {
  out.reset();
  if (!impl_->whole) return false;
  simdjson::dom::element at = impl_->root;
  for (const std::string_view step : path) {
    simdjson::dom::object object;
    if (at.get_object().get(object)) return false;
    bool found = false;
    for (const simdjson::dom::key_value_pair member : object) {
      if (!same_key(member.key, step)) continue;
      at = member.value;
      found = true;
    }
    if (!found) return true;
  }
  nlohmann::ordered_json value;
  if (!as_tree(at, value)) return false;
  out = std::move(value);
  return true;
}

// ---- the compact form -------------------------------------------------------------------------------------

bool CompactEvent::start(std::string_view text) {
  p_ = text.data();
  end_ = text.data() + text.size();
  return text.size() <= kJsonMaxBytes;
}

bool CompactEvent::index(std::uint64_t& out) {
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
  // JSON writes no leading zero: "01" is no number at all, and the full reader says so.
  if (*p_ == '0') {
    ++p_;
    out = 0;
    return p_ == end_ || *p_ < '0' || *p_ > '9';
  }
  std::uint64_t n = 0;
  for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
    const auto digit = static_cast<std::uint64_t>(*p_ - '0');
    if (n > (UINT64_MAX - digit) / 10) return false;  // a float to the full reader
    n = n * 10 + digit;
  }
  // A fraction or an exponent makes it a float.
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  out = n;
  return true;
}

bool CompactEvent::string(std::string_view& out) {
  if (p_ == end_ || *p_ != '"') return false;
  const char* from = ++p_;
  bool high = false;
  // Eight bytes at a time while none is a quote, a backslash or a control character.
  for (std::uint64_t w; end_ - p_ >= 8; p_ += 8) {
    std::memcpy(&w, p_, 8);
    if (json_string_stops(w) != 0) break;
    high |= (w & 0x8080808080808080ull) != 0;
  }
  for (;; ++p_) {
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    if (c == '\\') return unescape(from, out);
    if (c < 0x20) return false;
    high |= c >= 0x80;
  }
  out = std::string_view(from, static_cast<std::size_t>(p_ - from));
  ++p_;
  return !high || (is_valid_utf8(out) && !carried_range(out));
}

namespace {

// The code unit of the four hex digits at `p` (within `end`), or -1.
long hex_unit(const char* p, const char* end) {
  return ascii::hex_unit(std::string_view(p, static_cast<std::size_t>(end - p)));
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool unescape_json_string(const char*& p, const char* end, std::string& out) {
  for (;;) {
    if (p == end) return false;
    const char c = *p++;
    if (c == '"') return true;
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (p == end) return false;
    switch (*p++) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const long unit = hex_unit(p, end);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;  // a low surrogate alone
        p += 4;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;  // a high surrogate alone
          const long low = hex_unit(p + 2, end);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
}

// The rest of a string from its first backslash, at the reader's place; `from` is where its text began.
bool CompactEvent::unescape(const char* from, std::string_view& out) {
  scratch_.assign(from, p_);
  if (!unescape_json_string(p_, end_, scratch_)) return false;
  out = scratch_;
  // Raw bytes that are not UTF-8 stay so beside the characters escapes make (which start and end whole).
  return is_valid_utf8(out) && !carried_range(out);
}

}  // namespace velkor::llm
