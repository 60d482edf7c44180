#include "core/bounded_json.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_builder.hpp"
#include "core/json_marks.hpp"
#include "utils/utf8.hpp"

namespace velkor {
namespace {

// The reader's message quotes the whole token it stopped in, which for an unclosed string is the rest of
// the text (megabytes, and possibly half a character at its end); the answer keeps the start of it.
std::string short_reader_message(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::size_t kQuotedChars = 40;
  const auto at = what.find(kLastRead);
  if (at == std::string_view::npos) return sanitize_utf8(what);
  std::string_view quoted = what.substr(at + kLastRead.size());
  if (quoted.ends_with('\'')) quoted.remove_suffix(1);
  const std::string_view kept = take_chars(quoted, kQuotedChars);
  return sanitize_utf8(what.substr(0, at + kLastRead.size())) + sanitize_utf8(kept) +
         (kept.size() < quoted.size() ? "…'" : "'");
}

// The member count needs the reader's view of keys: nlohmann's SAX reader walks the text with its own
// explicit stack, so neither depth nor width costs this thread's stack, and nothing is kept but one member
// count per open object.
class MemberCheck : public json_reading::SaxTypes {
 public:
  explicit MemberCheck(std::size_t max_members) : max_members_(max_members) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  // Keys come only inside objects, so an array's count is never raised and one stack serves both.
  bool start_object(std::size_t) { return open_.push_back(0), true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open_.push_back(0), true; }
  bool end_array() { return close(); }
  bool key(string_t&) {
    if (!open_.empty() && ++open_.back() > max_members_) {
      refusal_ = fmt::format("an object holds more than {} members; refused", max_members_);
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    refusal_ = short_reader_message(e.what());
    return false;
  }

  const std::string& refusal() const { return refusal_; }

 private:
  bool close() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }

  std::size_t max_members_;
  std::vector<std::size_t> open_;
  std::string refusal_;
};

}  // namespace

Result<Json> parse_bounded_json(std::string_view text, const JsonLimits& limits) {
  if (auto bounded = check_json_bounds(text, limits); !bounded) return fail(bounded.error());
  Json out;
  json_reading::TreeBuilder builder(out);
  try {
    if (Json::sax_parse(text, &builder)) return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(short_reader_message(e.what())));
  }
  return fail(VelkorError::json(builder.error().empty() ? "the text is not JSON" : short_reader_message(builder.error())));
}

// An unordered object's own insert is logarithmic, so nlohmann's builder serves.
Result<nlohmann::json> parse_bounded_json_unordered(std::string_view text, const JsonLimits& limits) {
  if (auto bounded = check_json_bounds(text, limits); !bounded) return fail(bounded.error());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(short_reader_message(e.what())));
  }
}

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  return each_json_mark(text, [&](char c) {
    if (c == '{' || c == '[') return ++depth <= max_depth;
    if ((c == '}' || c == ']') && depth > 0) --depth;
    return true;
  });
}

Status check_json_bounds(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return fail(VelkorError::json(
        fmt::format("JSON text of {} bytes is larger than the limit of {} bytes; refused", text.size(), limits.max_bytes)));
  }
  if (auto clean = refuse_json_nul(text); !clean) return clean;
  if (limits.max_depth != std::numeric_limits<std::size_t>::max() && !json_depth_within(text, limits.max_depth)) {
    return fail(VelkorError::json(fmt::format("JSON nests deeper than {} levels; refused", limits.max_depth)));
  }
  if (limits.max_object_members != std::numeric_limits<std::size_t>::max()) {
    MemberCheck check(limits.max_object_members);
    bool within = false;
    try {
      within = Json::sax_parse(text, &check);
    } catch (const nlohmann::json::exception& e) {
      return fail(VelkorError::json(short_reader_message(e.what())));
    }
    if (!within) return fail(VelkorError::json(check.refusal().empty() ? "the text is not JSON" : check.refusal()));
  }
  return {};
}

bool accepts_bounded_json(std::string_view text, const JsonLimits& limits) {
  return check_json_bounds(text, limits).has_value() && nlohmann::json::accept(text);
}

}  // namespace velkor
