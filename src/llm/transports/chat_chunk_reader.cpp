// The chunk reader of the chat-completions stream. It runs once per streamed event, so a chunk is read
// straight from its text into the few fields the stream uses: no document tree, strings without escapes
// not even copied, members elsewhere in the document skipped unbuilt.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_json.hpp"
#include "llm/transports/chat_stream.hpp"
#include "llm/transports/event_fields.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm::chat {

// Named (not anonymous), since the reader of the header holds these; nothing outside this file uses them.
namespace chunk_reading {

// What a container is, by where it sits.
enum class Role : std::uint8_t {
  Root, Choices, Choice, Delta, Message, Content, Part, PartImage, ToolCalls, ToolCall, Function, Usage,
  UsageDetails, Skipped,
};

enum class ContentKind : std::uint8_t { Absent, Text, Array, Other };

struct Part {
  std::optional<std::string> type;
  std::optional<std::string> text;
  std::optional<std::string> url;
};

// Counts keep their low 32 bits when they are non-negative integers; anything else is 0.
std::uint32_t count_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); }

// What one chunk holds of the fields the stream uses; kept by the reader between chunks, so its strings
// keep their room.
struct ChunkFields {
  bool has_finish = false;
  std::string finish;
  bool delta_seen = false;
  bool has_reasoning = false;
  std::string reasoning;
  ContentKind content = ContentKind::Absent;
  std::string content_text;
  std::vector<Part> parts;
  bool has_text = false;
  std::string text;
  bool has_refusal = false;
  std::string refusal;
  bool tool_calls_array = false;
  std::vector<ToolFragment> tools;
  bool has_message_reasoning = false;
  std::string message_reasoning;
  std::optional<stream::Usage> usage;

  void clear() {
    has_finish = delta_seen = has_reasoning = has_text = has_refusal = tool_calls_array = has_message_reasoning = false;
    content = ContentKind::Absent;
    parts.clear();
    tools.clear();
    usage.reset();
  }
};

class ChunkHandler {
 public:
  // Starts a chunk.
  void reset(std::string_view cache_hit_field) {
    cache_field_ = cache_hit_field;
    frames_.clear();
    key_ = {};
    fields.clear();
  }

  // ---- events of the scanner ----
  void null() { scalar(Scalar::Other); }
  void number_integer(std::int64_t v) {
    integer_ = v;
    scalar(Scalar::Integer);
  }
  void number_unsigned(std::uint64_t v) {
    unsigned_ = v;
    scalar(Scalar::Unsigned);
  }
  void number_float() { scalar(Scalar::Other); }
  // `v` is valid during the call only.
  void string(std::string_view v) {
    string_ = v;
    scalar(Scalar::String);
  }
  void start_object() { open(true); }
  void start_array() { open(false); }
  void end_container() { frames_.pop_back(); }
  // `k` is valid until the next key.
  void key(std::string_view k) { key_ = k; }

  ChunkFields fields;

 private:
  enum class Scalar : std::uint8_t { String, Integer, Unsigned, Other };
  struct Frame {
    Role role;
    bool object;
    std::size_t elements = 0;  // arrays: how many elements came so far
  };

  // The role of a value about to be read in the current container.
  Role child_role(bool object) const {
    if (frames_.empty()) return object ? Role::Root : Role::Skipped;
    const Frame& f = frames_.back();
    switch (f.role) {
      case Role::Root:
        if (key_ == "choices" && !object) return Role::Choices;
        if (key_ == "usage" && object) return Role::Usage;
        return Role::Skipped;
      case Role::Choices: return f.elements == 0 && object ? Role::Choice : Role::Skipped;
      case Role::Choice:
        if (key_ == "delta" && object) return Role::Delta;
        if (key_ == "message" && object) return Role::Message;
        return Role::Skipped;
      case Role::Delta:
        if (key_ == "content" && !object) return Role::Content;
        if (key_ == "tool_calls" && !object) return Role::ToolCalls;
        return Role::Skipped;
      case Role::Content: return object ? Role::Part : Role::Skipped;
      case Role::Part: return key_ == "image_url" && object ? Role::PartImage : Role::Skipped;
      case Role::ToolCalls: return object ? Role::ToolCall : Role::Skipped;
      case Role::ToolCall: return key_ == "function" && object ? Role::Function : Role::Skipped;
      case Role::Usage: return key_ == "prompt_tokens_details" && object ? Role::UsageDetails : Role::Skipped;
      default: return Role::Skipped;
    }
  }

  // A value of the current container is about to be read: the bookkeeping every value shares.
  void value_arrives(Role role) {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (!f.object) ++f.elements;
    switch (f.role) {
      case Role::Delta:
        // The content's kind: a list is read part by part, anything else but text counts as no content.
        if (key_ == "content" && role != Role::Content) fields.content = ContentKind::Other;
        break;
      case Role::ToolCalls:
        // Every element is a fragment, also one that is not an object.
        fields.tools.emplace_back();
        break;
      default: break;
    }
  }

  void open(bool object) {
    const Role role = child_role(object);
    value_arrives(role);
    switch (role) {
      case Role::Delta: fields.delta_seen = true; break;
      case Role::Content: fields.content = ContentKind::Array; break;
      case Role::Part: fields.parts.emplace_back(); break;
      case Role::ToolCalls:
        fields.tool_calls_array = true;
        fields.tools.clear();
        break;
      case Role::Usage: fields.usage = stream::Usage{}; break;
      default: break;
    }
    frames_.push_back(Frame{role, object});
  }

  void scalar(Scalar kind) {
    const Role parent = frames_.empty() ? Role::Skipped : frames_.back().role;
    value_arrives(Role::Skipped);
    const bool is_string = kind == Scalar::String;
    ChunkFields& f = fields;
    switch (parent) {
      case Role::Choice:
        if (key_ == "finish_reason" && is_string) {
          f.finish.assign(string_);
          f.has_finish = true;
        }
        break;
      case Role::Delta:
        if (key_ == "reasoning_content" && is_string) {
          f.reasoning.assign(string_);
          f.has_reasoning = true;
        } else if (key_ == "content") {
          f.content = is_string ? ContentKind::Text : ContentKind::Other;
          if (is_string) f.content_text.assign(string_);
        } else if (key_ == "text" && is_string) {
          f.text.assign(string_);
          f.has_text = true;
        } else if (key_ == "refusal" && is_string) {
          f.refusal.assign(string_);
          f.has_refusal = true;
        }
        break;
      case Role::Part:
        if (key_ == "type") f.parts.back().type = is_string ? std::optional<std::string>(string_) : std::nullopt;
        else if (key_ == "text") f.parts.back().text = is_string ? std::optional<std::string>(string_) : std::nullopt;
        break;
      case Role::PartImage:
        if (key_ == "url") f.parts.back().url = is_string ? std::optional<std::string>(string_) : std::nullopt;
        break;
      case Role::ToolCall:
        if (key_ == "index") f.tools.back().index = kind == Scalar::Unsigned ? unsigned_ : kind == Scalar::Integer && integer_ >= 0 ? static_cast<std::uint64_t>(integer_) : 0;
        else if (key_ == "id") f.tools.back().id = is_string ? std::string(string_) : std::string();
        break;
      case Role::Function:
        if (key_ == "name") f.tools.back().name = is_string ? std::string(string_) : std::string();
        else if (key_ == "arguments") f.tools.back().arguments = is_string ? std::string(string_) : std::string();
        break;
      case Role::Message:
        if (key_ == "reasoning_content" && is_string) {
          f.message_reasoning.assign(string_);
          f.has_message_reasoning = true;
        }
        break;
      case Role::Usage: {
        const std::uint32_t n = count(kind);
        if (key_ == "prompt_tokens") f.usage->prompt_tokens = n;
        if (key_ == "completion_tokens") f.usage->completion_tokens = n;
        if (!cache_field_.empty() && key_ == cache_field_) f.usage->cached_tokens = n;
        break;
      }
      case Role::UsageDetails:
        if (cache_field_.empty() && key_ == "cached_tokens") f.usage->cached_tokens = count(kind);
        break;
      default: break;
    }
  }

  std::uint32_t count(Scalar kind) const {
    if (kind == Scalar::Unsigned) return static_cast<std::uint32_t>(unsigned_);
    if (kind == Scalar::Integer) return count_of(integer_);
    return 0;
  }

  std::string_view cache_field_;
  std::vector<Frame> frames_;
  std::string_view key_;
  std::string_view string_;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
};

// A strict JSON reader (RFC 8259: one value, nothing after it) that hands values to a handler as it goes.
// Strings without escapes are handed over in place; numbers are read without a locale.
template <typename Handler>
class JsonScanner {
 public:
  explicit JsonScanner(Handler& handler) : h_(handler) {}

  // Reads `text` whole: one value and nothing after it.
  bool document(std::string_view text) {
    p_ = text.data();
    end_ = text.data() + text.size();
    marks_ = {};
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

  const ChunkMarks& marks() const { return marks_; }

 private:
  // Deeper nesting than any chunk has is refused rather than followed (the bounded reader's limit).
  static constexpr int kMaxDepth = static_cast<int>(kJsonMaxDepth);

  void skip_space() {
    // Services write chunks without spaces: the next byte is most often a token's first already.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(int depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        h_.string(s);
        return true;
      }
      case 't':
      case 'f':
        if (!literal(*p_ == 't' ? "true" : "false")) return false;
        h_.null();  // booleans count as absent wherever they appear
        return true;
      case 'n':
        if (!literal("null")) return false;
        h_.null();
        return true;
      default: return number();
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    h_.start_object();
    if (closes_at_once('}')) return true;
    for (bool more = true; more;) {
      skip_space();
      std::string_view k;
      if (p_ == end_ || *p_ != '"' || !string(k)) return false;
      // Values pass on bytes that are not UTF-8 (a character the server split is joined later), but a key
      // is matched, never shown: one that is not text makes the payload something no JSON reader takes.
      if (!ascii(k) && !is_valid_utf8(k)) return false;
      // The handler holds the key while its value is read, which may need the scratch room again.
      if (!k.empty() && k.data() == scratch_.data()) {
        key_scratch_.assign(k);
        k = key_scratch_;
      }
      h_.key(k);
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth) || !next_or_close('}', more)) return false;
    }
    return true;
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    h_.start_array();
    if (closes_at_once(']')) return true;
    for (bool more = true; more;)
      if (!value(depth) || !next_or_close(']', more)) return false;
    return true;
  }

  // Right after an opening bracket: an empty container.
  bool closes_at_once(char close) {
    skip_space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    h_.end_container();
    return true;
  }

  // After a member or element: a comma (`more`), or the closing bracket; anything else is an error.
  bool next_or_close(char close, bool& more) {
    skip_space();
    if (p_ == end_) return false;
    more = *p_ == ',';
    if (!more) {
      if (*p_ != close) return false;
      h_.end_container();
    }
    ++p_;
    return true;
  }

  // Eight bytes at a time: this runs for every key.
  static bool ascii(std::string_view s) {
    std::uint64_t highs = 0;
    std::size_t i = 0;
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      highs |= w;
    }
    for (; i < s.size(); ++i) highs |= static_cast<unsigned char>(s[i]);
    return (highs & 0x8080808080808080ull) == 0;
  }

  // A string's text, between its quotes as written, ends in `word` standing alone or after an escaped
  // quote: where a search of the chunk's text for the word in quotes finds it.
  static bool ends_quoted(const char* from, const char* to, std::string_view word) {
    const auto n = static_cast<std::size_t>(to - from);
    if (n < word.size() || std::memcmp(to - word.size(), word.data(), word.size()) != 0) return false;
    return n == word.size() || to[-static_cast<std::ptrdiff_t>(word.size()) - 1] == '"';
  }

  void mark(const char* from, const char* to) {
    if (to - from < 5) return;
    if (to[-1] == 'r' && ends_quoted(from, to, "error")) marks_.error = true;
    else if (to[-1] == 's' && ends_quoted(from, to, "choices")) marks_.choices = true;
  }

  // At an opening quote. The result stays valid until the next string is read.
  bool string(std::string_view& out) {
    const char* start = ++p_;
    for (std::uint64_t w; end_ - p_ >= 8; p_ += 8) {
      std::memcpy(&w, p_, 8);
      if (const std::uint64_t stops = json_string_stops(w)) {
        p_ += first_json_string_stop(stops);
        break;
      }
    }
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
    if (*p_ == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      mark(start, p_);
      ++p_;
      return true;
    }
    scratch_.assign(start, p_);
    if (!unescape_json_string(p_, end_, scratch_)) return false;
    out = scratch_;
    mark(start, p_ - 1);
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // A float from `start` to the reader's place. One too large for a double is refused, as the JSON library
  // refuses an infinite number; one too small reads as zero there and is taken.
  bool float_number(const char* start) {
    double value = 0;
    const auto [end, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
      if (too_large(start)) return false;
    } else if (ec != std::errc() || end != p_ || !std::isfinite(value)) {
      return false;
    }
    h_.number_float();
    return true;
  }

  // Whether the well-formed number from `start` to the reader's place, which a double cannot hold, is too
  // large rather than too small: the power of ten of its first significant digit is positive.
  bool too_large(const char* start) const {
    const char* p = start;
    if (*p == '-') ++p;
    const char* whole = p;
    while (p != p_ && *p >= '0' && *p <= '9') ++p;
    const std::int64_t whole_digits = p - whole;
    std::optional<std::int64_t> power;
    for (const char* d = whole; d != whole + whole_digits && !power; ++d) {
      if (*d != '0') power = whole_digits - 1 - (d - whole);
    }
    if (p != p_ && *p == '.') {
      const char* fraction = ++p;
      for (; p != p_ && *p >= '0' && *p <= '9'; ++p) {
        if (!power && *p != '0') power = -(p - fraction + 1);
      }
    }
    if (!power) return false;
    if (p != p_ && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool minus = p != p_ && *p == '-';
      if (p != p_ && (*p == '+' || *p == '-')) ++p;
      std::int64_t exponent = 0;  // saturates: any exponent this large decides alone
      for (; p != p_ && exponent < 1'000'000'000; ++p) exponent = exponent * 10 + (*p - '0');
      *power += minus ? -exponent : exponent;
    }
    return *power > 0;
  }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    const char* int_end = p_;
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (!integral) return float_number(start);
    // Whole numbers beyond 64 bits are floats, as the JSON library reads them.
    std::uint64_t magnitude = 0;
    for (const char* d = start + (negative ? 1 : 0); d != int_end; ++d) {
      const auto digit = static_cast<std::uint64_t>(*d - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) return float_number(start);
      magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
      h_.number_unsigned(magnitude);
    } else if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      h_.number_integer(magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                              : -static_cast<std::int64_t>(magnitude));
    } else {
      h_.number_float();
    }
    return true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  Handler& h_;
  std::string scratch_;
  std::string key_scratch_;
  ChunkMarks marks_;
};

void deliver(const ChunkFields& h, ChunkSink& sink) {
  if (h.has_finish && !h.finish.empty()) sink.finish_reason(h.finish);
  if (h.delta_seen) {
    if (h.has_reasoning && !h.reasoning.empty()) sink.reasoning(h.reasoning);
    switch (h.content) {
      case ContentKind::Text:
        if (!h.content_text.empty()) sink.text(h.content_text);
        break;
      case ContentKind::Array:
        for (const Part& part : h.parts) {
          if (part.type == "text") {
            if (part.text && !part.text->empty()) sink.text(*part.text);
          } else if (part.type == "image_url") {
            if (part.url) sink.image(*part.url);
          }
        }
        break;
      default:
        if (h.has_text && !h.text.empty()) sink.text(h.text);
        break;
    }
    if (h.has_refusal && !h.refusal.empty()) sink.refusal(h.refusal);
    if (h.tool_calls_array && !h.tools.empty()) sink.tool_calls(h.tools);
  }
  if (h.has_message_reasoning) sink.message_reasoning(h.message_reasoning);
  if (h.usage) sink.usage(*h.usage);
}

}  // namespace chunk_reading

struct ChunkReader::Impl {
  chunk_reading::ChunkHandler handler;
  chunk_reading::JsonScanner<chunk_reading::ChunkHandler> scanner{handler};
};

ChunkReader::ChunkReader() : impl_(std::make_unique<Impl>()) {}
ChunkReader::~ChunkReader() = default;

bool ChunkReader::read(std::string_view payload, std::string_view cache_hit_field) {
  // The scanner follows the nesting itself and refuses a NUL byte wherever it stands (no JSON token holds
  // one); the size limit is the bounded reader's, as for every document.
  if (payload.size() > kJsonMaxBytes) return false;
  // A byte-order mark before the value is passed over, as the JSON library does for every other reader.
  if (payload.starts_with("\xEF\xBB\xBF")) payload.remove_prefix(3);
  impl_->handler.reset(cache_hit_field);
  return impl_->scanner.document(payload);
}

const ChunkMarks& ChunkReader::marks() const { return impl_->scanner.marks(); }

void ChunkReader::deliver(ChunkSink& sink) const { chunk_reading::deliver(impl_->handler.fields, sink); }

bool read_chunk(std::string_view payload, std::string_view cache_hit_field, ChunkSink& sink) {
  ChunkReader reader;
  if (!reader.read(payload, cache_hit_field)) return false;
  reader.deliver(sink);
  return true;
}

}  // namespace velkor::llm::chat
