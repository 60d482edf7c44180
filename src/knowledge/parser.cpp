/*
 * Turns the text of one markdown document into a FileMeta. parse_md_file reads and checks the
 * bytes, then document_from_text splits them with parse_front_matter, takes title and tags from
 * the block's entries and trims the rest as the body. The functions keep no state between calls.
 */
#include "knowledge/parser.hpp"

#include <chrono>
#include <system_error>

#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace velkor::knowledge {
namespace {

// Strips whole runs and tests each end alone, so an unpaired quote goes too.
std::string_view strip_both(std::string_view s, char quote) {
  while (!s.empty() && s.front() == quote) s.remove_prefix(1);
  while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  return s;
}

std::string_view unquote(std::string_view s) { return strip_both(strip_both(s, '"'), '\''); }

}  // namespace

std::optional<std::uint64_t> file_mtime_seconds(const std::filesystem::path& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The file clock may have another epoch than the system clock, so the time is converted before
  // it is counted in seconds.
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

const std::string* FrontMatter::first(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

FrontMatter parse_front_matter(std::string_view text) {
  FrontMatter out;
  const std::string_view t = trim_start_white_space(text);
  if (!t.starts_with("---")) {
    out.body = std::string(text);
    return out;
  }
  // Searching from offset 3 lets the line feed right after the opening hyphens start the closing
  // mark, so "---\n---" is an empty block. Without a closing mark the whole text, leading white
  // space included, stays the body.
  const auto close = t.find("\n---", 3);
  if (close == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  out.present = true;
  const std::string_view block = t.substr(3, close - 3);
  // Steps over the line feed and three hyphens. In "---\ntitle: A\n---\nBody" close is 12, so
  // body_at starts at 16 and moves past the line feed to 17, where "Body" begins.
  std::size_t body_at = close + 4;
  // The character after the closing hyphens (normally the line feed), and a carriage return before one.
  if (body_at < t.size()) {
    const auto c = decode_char_at(t, body_at);
    body_at += c.length;
    if (c.value == '\r' && body_at < t.size()) body_at += decode_char_at(t, body_at).length;
  }
  out.body = body_at < t.size() ? std::string(t.substr(body_at)) : std::string();

  std::size_t start = 0;
  // With start set to end + 1, `<=` still takes a last line without a line feed and then ends the
  // loop.
  while (start <= block.size()) {
    auto end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Only the first colon splits, so "time: 10:30" keeps "10:30" as its value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.entries.emplace_back(text::to_lower(trim_white_space(line.substr(0, colon))),
                             std::string(trim_white_space(line.substr(colon + 1))));
  }
  return out;
}

std::vector<std::string> parse_tags_value(std::string_view value) {
  value = trim_white_space(value);
  std::vector<std::string> tags;
  if (value.empty()) return tags;
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    std::string_view inner = value.substr(1, value.size() - 2);
    std::size_t start = 0;
    while (start <= inner.size()) {
      auto end = inner.find(',', start);
      if (end == std::string_view::npos) end = inner.size();
      // For ["a", '#b'] the pieces are a and #b here, and the loop below leaves a and b. Empty
      // pieces, as in [a,,b], are dropped.
      const auto piece = unquote(trim_white_space(inner.substr(start, end - start)));
      if (!piece.empty()) tags.emplace_back(piece);
      start = end + 1;
    }
  } else {
    tags.emplace_back(unquote(value));
  }
  for (auto& tag : tags) {
    const auto first = tag.find_first_not_of('#');
    tag.erase(0, first == std::string::npos ? tag.size() : first);
  }
  return tags;
}

FileMeta document_from_text(const std::string& rel_path, std::string_view text, std::uint64_t mtime, std::uint64_t size) {
  const FrontMatter fm = parse_front_matter(text);
  FileMeta meta;
  meta.rel_path = rel_path;
  // A title key wins even when its value is empty; without one, "notes/plan.md" gives "plan".
  if (const std::string* title = fm.first("title")) {
    meta.title = *title;
  } else {
    const std::string stem = std::filesystem::path(rel_path).stem().string();
    meta.title = is_valid_utf8(stem) && !stem.empty() ? stem : "untitled";
  }
  if (const std::string* tags = fm.first("tags")) meta.tags = parse_tags_value(*tags);
  meta.file_mtime = mtime;
  meta.file_size = size;
  meta.body_text = std::string(trim_white_space(fm.body));
  return meta;
}

std::optional<FileMeta> parse_md_file(const std::string& rel_path, const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxDocumentBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  // An unreadable time becomes 0, while an unreadable size drops the document.
  return document_from_text(rel_path, *text, file_mtime_seconds(path).value_or(0), size);
}

}  // namespace velkor::knowledge
