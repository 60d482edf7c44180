#include "media/subtitle.hpp"

#include <algorithm>
#include <charconv>

#include "media/media_fields.hpp"
#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

namespace velkor::media {

namespace {

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> parse_int(std::string_view s) {
  s = trim_white_space(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::int64_t> mul_add(std::optional<std::int64_t> a, std::int64_t factor, std::int64_t add) {
  std::int64_t product = 0;
  std::int64_t sum = 0;
  if (!a || __builtin_mul_overflow(*a, factor, &product) || __builtin_add_overflow(product, add, &sum)) {
    return std::nullopt;
  }
  return sum;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Tags (<...>) and override blocks ({\...}) dropped; everything else kept.
std::string strip_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      const auto close = text.find('>', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '{' && i + 1 < text.size() && text[i + 1] == '\\') {
      const auto close = text.find('}', i + 2);
      if (close == std::string_view::npos) break;
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

// One character at the front of `s`: its code point (U+FFFD for a broken sequence) and its byte length.
std::pair<char32_t, std::size_t> front_char(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// Runs of white space inside each line become one space; empty lines go; the lines are joined by spaces.
std::string collapse(std::string_view text) {
  std::string out;
  for (std::string_view line : split(text, '\n')) {
    std::string collapsed;
    bool pending_space = false;
    while (!line.empty()) {
      const auto [cp, len] = front_char(line);
      if (is_white_space(cp)) {
        pending_space = !collapsed.empty();
      } else {
        if (pending_space) collapsed += ' ';
        pending_space = false;
        collapsed.append(line.substr(0, len));
      }
      line.remove_prefix(len);
    }
    if (collapsed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += collapsed;
  }
  return out;
}

// The first white-space-separated word of `s`.
std::string_view first_word(std::string_view s) {
  s = trim_start_white_space(s);
  std::size_t end = 0;
  while (end < s.size()) {
    const auto [cp, len] = front_char(s.substr(end));
    if (is_white_space(cp)) break;
    end += len;
  }
  return s.substr(0, end);
}

bool is_header_block(std::string_view block) {
  const std::string head = ascii::upper(block.substr(0, 6));
  return head.starts_with("WEBVTT") || head.starts_with("NOTE") || head.starts_with("STYLE") ||
         head.starts_with("REGION");
}

std::optional<Cue> parse_block(std::string_view block) {
  std::optional<std::pair<std::int64_t, std::int64_t>> timing;
  std::string text;
  bool first_text = true;
  for (std::string_view line : split(block, '\n')) {
    if (!timing) {
      const auto arrow = line.find("-->");
      if (arrow == std::string_view::npos) continue;
      const auto start = parse_ts(trim_white_space(line.substr(0, arrow)));
      const std::string_view word = first_word(line.substr(arrow + 3));
      const auto end = word.empty() ? std::nullopt : parse_ts(word);
      if (!start || !end) continue;
      timing = {*start, std::max(*start, *end)};
      continue;
    }
    if (!first_text) text += '\n';
    text.append(line);
    first_text = false;
  }
  if (!timing) return std::nullopt;
  std::string clean = collapse(strip_markup(text));
  if (clean.empty()) return std::nullopt;
  return Cue{.start_ms = timing->first, .end_ms = timing->second, .text = std::move(clean)};
}

}  // namespace

Json cue_json(const Cue& cue) { return records::write_record<media_fields::kCueRec>(cue); }

std::optional<std::int64_t> parse_ts(std::string_view stamp) {
  std::string s(trim_white_space(stamp));
  std::replace(s.begin(), s.end(), ',', '.');
  std::string_view view = s;
  std::string_view clock = view;
  std::string_view fraction = "0";
  if (const auto dot = view.find('.'); dot != std::string_view::npos) {
    clock = view.substr(0, dot);
    fraction = view.substr(dot + 1);
    if (fraction.empty()) return std::nullopt;
  }
  const auto millis = parse_int(fraction);
  if (!millis) return std::nullopt;
  const auto fields = split(clock, ':');
  std::optional<std::int64_t> hours = 0;
  std::optional<std::int64_t> minutes;
  std::optional<std::int64_t> seconds;
  if (fields.size() == 3) {
    hours = parse_int(fields[0]);
    minutes = parse_int(fields[1]);
    seconds = parse_int(fields[2]);
  } else if (fields.size() == 2) {
    minutes = parse_int(fields[0]);
    seconds = parse_int(fields[1]);
  } else {
    return std::nullopt;
  }
  if (!hours || !minutes || !seconds) return std::nullopt;
  return mul_add(mul_add(mul_add(hours, 60, *minutes), 60, *seconds), 1000, *millis);
}

std::vector<Cue> parse_subtitles(std::string_view content) {
  std::string text;
  text.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r') {
      text += '\n';
      if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else {
      text += content[i];
    }
  }
  std::vector<Cue> cues;
  std::string_view rest = text;
  while (true) {
    const auto at = rest.find("\n\n");
    const std::string_view block = trim_white_space(rest.substr(0, at));
    if (!block.empty() && !is_header_block(block)) {
      if (auto cue = parse_block(block)) cues.push_back(std::move(*cue));
    }
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  std::stable_sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) { return a.start_ms < b.start_ms; });
  std::vector<Cue> merged;
  for (Cue& cue : cues) {
    if (!merged.empty()) {
      Cue& last = merged.back();
      std::int64_t reach = 0;
      if (__builtin_add_overflow(last.end_ms, 1000, &reach)) reach = INT64_MAX;
      if (cue.text == last.text && cue.start_ms <= reach) {
        last.end_ms = std::max(last.end_ms, cue.end_ms);
        continue;
      }
    }
    merged.push_back(std::move(cue));
  }
  return merged;
}

}  // namespace velkor::media
