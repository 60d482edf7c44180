/*
 * Turns a project folder into a short tag, uses that tag to name the project's memory journal, and
 * cuts journal text down to its newest entries. Tag lookups, in either direction, go through one
 * derivation over the folder text, so they agree only when given the same text. The path functions
 * build names or list the memory folder; the journal functions work on text passed in and open no
 * file. Both cutters split the journal first and share one walk from the newest entry backwards,
 * counting characters for prompts and bytes for the file cap. No state is kept between calls.
 */
#include "core/project.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/hash.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor {
namespace fs = std::filesystem;

namespace {

// Counted in characters, not bytes. Changing it gives folders with longer names a new tag, and
// their existing journals would no longer be found.
constexpr std::size_t kTagNameChars = 24;

// The last component of a path text the way a path library names it: trailing separators and "."
// components do not count; a root or ".." has none.
std::optional<std::string_view> last_component(std::string_view dir) {
  // Each pass shortens the text, so the loop ends. "/a/b/./" loses its slash, then the ".", and
  // yields "b"; "/." ends up empty and yields nothing.
  while (true) {
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return std::nullopt;
    const auto cut = dir.find_last_of('/');
    const std::string_view name = cut == std::string_view::npos ? dir : dir.substr(cut + 1);
    if (name == ".") {
      if (cut == std::string_view::npos) return std::nullopt;
      dir = dir.substr(0, cut);
      continue;
    }
    if (name == "..") return std::nullopt;
    return name;
  }
}

// Joins entries from `from` to the end with a blank line between them.
std::string join_entries(const std::vector<std::string>& entries, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (i > from) out += "\n\n";
    out += entries[i];
  }
  return out;
}

// The newest entries whose measured lengths (each plus 2) fit in `limit`.
template <typename Measure>
std::string newest_entries_within(std::string_view journal, std::size_t limit, Measure measure) {
  const auto entries = split_memory_journal(journal);
  std::size_t total = 0;
  std::size_t first = entries.size();
  while (first > 0) {
    // The 2 pays for the blank line between entries and is charged for the first one too. With
    // lengths 10, 20, 30 and limit 60 the totals are 32, 54, 66, so the last two entries stay.
    const std::size_t next = total + measure(entries[first - 1]) + 2;
    // Stops at the first entry that does not fit, even if an older, shorter one would, so the
    // result has no gaps.
    if (next > limit) break;
    total = next;
    --first;
  }
  return join_entries(entries, first);
}

}  // namespace

// The blank test trims, but the hash covers the text as given: "/w/app" and "/w/app/" share the
// name part and get different digits.
std::optional<std::string> derive_project_tag_from_dir(std::string_view dir) {
  if (trim_white_space(dir).empty()) return std::nullopt;
  const auto name = last_component(dir);
  if (!name) return std::nullopt;
  const std::string clean = sanitize_utf8(*name);
  std::string hashed(dir);
  // This byte is part of the tag's definition; without it existing tags, and the files named after
  // them, would no longer match.
  hashed.push_back('\xFF');
  const auto low = static_cast<std::uint32_t>(siphash13(hashed) & 0xFFFFFFFFu);
  return fmt::format("{}-{:08x}", take_chars(clean, kTagNameChars), low);
}

std::optional<ActiveProject> active_project(std::string_view project_dir) {
  if (trim_white_space(project_dir).empty()) return std::nullopt;
  auto tag = derive_project_tag_from_dir(project_dir);
  if (!tag) return std::nullopt;
  return ActiveProject{std::move(*tag), std::string(project_dir)};
}

std::optional<std::string> active_project_tag(std::string_view project_dir) {
  auto p = active_project(project_dir);
  if (!p) return std::nullopt;
  return std::move(p->tag);
}

// Works byte by byte. Bytes from 0x80 up pass unchanged, so multi-byte characters stay whole,
// while slashes and dots become "-", leaving a single path component. "../x" becomes "---x", then
// "x".
std::string sanitize_memory_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  for (char c : tag) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out.push_back(keep ? c : '-');
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "default";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::optional<std::string> dir_for_project_tag(std::string_view tag, const std::vector<std::string>& candidates) {
  const auto wanted = trim_white_space(tag);
  if (wanted.empty() || candidates.empty()) return std::nullopt;
  for (const auto& candidate : candidates) {
    // The hash depends on exact spelling, so the stored form is tried first. "/w/app/" matches the
    // tag of "/w/app" only in the stripped form below, and then the stripped text is returned.
    if (!candidate.empty() && derive_project_tag_from_dir(candidate) == wanted) return candidate;
    auto normalized = trim_white_space(candidate);
    while (!normalized.empty() && (normalized.back() == '/' || normalized.back() == '\\')) normalized.remove_suffix(1);
    if (!normalized.empty() && derive_project_tag_from_dir(normalized) == wanted) return std::string(normalized);
  }
  return std::nullopt;
}

fs::path memory_md_path(const fs::path& data_dir, std::optional<std::string_view> tag) {
  const std::string name = tag ? sanitize_memory_tag(*tag) : std::string("default");
  return data_dir / "memory" / (name + ".md");
}

fs::path active_memory_md_path(const fs::path& data_dir, std::string_view project_dir) {
  const auto tag = active_project_tag(project_dir);
  return memory_md_path(data_dir, tag ? std::optional<std::string_view>(*tag) : std::nullopt);
}

std::vector<std::pair<std::string, fs::path>> other_project_memory_paths(const fs::path& data_dir,
                                                                         std::string_view project_dir) {
  const auto active_tag = active_project_tag(project_dir);
  // Built by the same rule as memory_md_path, so the comparison with file stems holds; without a
  // project, default.md counts as the active journal.
  const std::string own = active_tag ? sanitize_memory_tag(*active_tag) : std::string("default");

  struct Found {
    std::string stem;
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(data_dir / "memory", ec);
  // A missing memory folder lands here and simply means no other journals.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    if (!name.ends_with(".md")) continue;
    const auto stem = it->path().stem().string();
    if (stem.empty() || stem == own) continue;
    std::error_code tec;
    const auto mtime = fs::last_write_time(it->path(), tec);
    // A file whose time cannot be read, such as one deleted during the scan, is skipped and the
    // rest still listed.
    if (tec) continue;
    found.push_back({stem, it->path(), mtime});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime > b.mtime; });
  std::vector<std::pair<std::string, fs::path>> out;
  out.reserve(found.size());
  for (auto& f : found) out.emplace_back(std::move(f.stem), std::move(f.path));
  return out;
}

std::vector<std::string> split_memory_journal(std::string_view journal) {
  std::vector<std::string> entries;
  std::optional<std::size_t> open;
  auto close = [&](std::size_t end) {
    if (!open) return;
    const auto entry = trim_end_white_space(journal.substr(*open, end - *open));
    if (!trim_white_space(entry).empty()) entries.emplace_back(entry);
  };
  std::size_t line = 0;
  while (line < journal.size()) {
    if (journal[line] == '[') {
      // The previous entry must be closed before open moves on. In "x\n[a] 1\nmore\n[b] 2" the
      // leading x is dropped and "[a] 1\nmore" ends where "[b]" begins.
      close(line);
      open = line;
    }
    const auto nl = journal.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  close(journal.size());
  return entries;
}

std::string memory_journal_tail(std::string_view journal, std::size_t max_chars) {
  std::string tail = newest_entries_within(journal, max_chars, [](const std::string& e) { return char_count(e); });
  // The second test also protects the unsigned subtraction below, which would wrap around for a
  // budget under 2.
  if (!tail.empty() || max_chars <= 2) return tail;
  // A full-size entry (2000 bytes of content after its signature) is longer than the budget by itself;
  // dropping it would leave the new session without any memory. Its head, signature first, stands instead.
  const auto entries = split_memory_journal(journal);
  if (entries.empty()) return tail;
  return std::string(trim_end_white_space(take_chars(entries.back(), max_chars - 2)));
}

std::string trim_memory_journal_to_cap(std::string_view journal, std::size_t max_bytes) {
  // Text that fits is returned untouched, including lines before the first entry, which the
  // trimmed form drops.
  if (journal.size() <= max_bytes) return std::string(journal);
  return newest_entries_within(journal, max_bytes, [](const std::string& e) { return e.size(); });
}

}  // namespace velkor
