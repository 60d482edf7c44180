#include "core/bounded_json.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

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

// The checking pass: nlohmann's SAX reader walks the text with its own explicit stack, so neither depth
// nor width costs this thread's stack, and nothing is kept but one member count per open object.
class LimitCheck {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit LimitCheck(const BoundedJsonLimits& limits) : limits_(limits) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(string_t&) {
    if (!open_.empty() && ++open_.back() > limits_.max_object_members) {
      refusal_ = fmt::format("an object holds more than {} members; refused", limits_.max_object_members);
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
  bool open() {
    if (open_.size() >= limits_.max_depth) {
      refusal_ = fmt::format("nests deeper than {} levels; refused", limits_.max_depth);
      return false;
    }
    // Keys come only inside objects, so an array's count is never raised and one stack serves both.
    open_.push_back(0);
    return true;
  }
  bool close() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }

  const BoundedJsonLimits& limits_;
  std::vector<std::size_t> open_;
  std::string refusal_;
};

}  // namespace

Result<Json> parse_bounded_json(std::string_view text, const BoundedJsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return fail(VelkorError::json(
        fmt::format("the text is {} bytes, more than the {} allowed; refused", text.size(), limits.max_bytes)));
  }
  if (auto clean = refuse_json_nul(text); !clean) return fail(clean.error());
  LimitCheck check(limits);
  bool within = false;
  try {
    within = Json::sax_parse(text, &check);
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
  if (!within) return fail(VelkorError::json(check.refusal().empty() ? "the text is not JSON" : check.refusal()));
  return parse_json(text);
}

}  // namespace velkor
