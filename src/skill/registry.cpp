/*
 * Finds skills on disk and answers from what it finds: a list, one skill's SKILL.md, or a ranked
 * word search. scan_subdir walks one root and keeps the sub-folders whose skill.json parses, and
 * both list and query build on it; get_skill_md goes straight to a folder and needs no manifest.
 * Two names are in play: list compares the name inside the manifest, while query and get_skill_md
 * go by the folder's name. Trouble on disk shortens the answer and is not reported to the caller.
 */
#include "skill/registry.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "text/segmenter.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::skill {
namespace {

bool allowed_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The rule for lookups, looser than validate_name: "my skill" passes here and fails there. An
// empty name would address the root folder itself, ".." its parent, and a name starting with "/"
// would replace the root when the paths are joined.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Every query token (repeats counted) found among the document's tokens, as a share of the query.
float relevance(const std::vector<std::string>& query, const std::string& text) {
  const auto words = text::segment(text);
  std::size_t matched = 0;
  for (const auto& q : query) {
    if (std::find(words.begin(), words.end(), q) != words.end()) ++matched;
  }
  // The query must hold at least one token or this divides by zero; query() returns early to
  // ensure it. With 4 query tokens of which 3 occur in the text, the result is 3/4 = 0.75.
  return std::min(1.0f, static_cast<float>(matched) / static_cast<float>(query.size()));
}

std::string path_text(const std::filesystem::path& p) { return sanitize_utf8(p.string()); }

}  // namespace

SkillFolders default_skill_folders(const std::filesystem::path& plugin_root) {
  const auto root = plugin_root / "skills";
  return {root / "builtin", root / "community"};
}

std::expected<void, std::string> validate_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSkillNameBytes) return std::unexpected(fmt::format("invalid skill name length: '{}'", name));
  if (!std::all_of(name.begin(), name.end(), allowed_name_char)) {
    return std::unexpected(fmt::format("invalid skill name (allowed: A-Z a-z 0-9 _ -): '{}'", name));
  }
  return {};
}

std::string sanitize_skill_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < kMaxSkillNameBytes;) {
    const auto c = decode_char_at(text, i);
    // The range check has to precede the cast: U+0141 cut to one byte would be 0x41 and pass as
    // "A".
    if (c.value < 0x80 && allowed_name_char(static_cast<char>(c.value))) {
      out += static_cast<char>(c.value);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    i += c.length;
  }
  // "  My Skill (v2)!" has become "My-Skill-v2-" by now and leaves as "My-Skill-v2". Text without
  // a usable character gives an empty string, which validate_name refuses.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  out.erase(0, first);
  out.erase(out.find_last_not_of('-') + 1);
  return out;
}

std::optional<SkillManifest> read_manifest(const std::filesystem::path& skill_dir) {
  const auto path = skill_dir / "skill.json";
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto manifest = parse_manifest(body);
  if (!manifest) {
    // Only a manifest that is present but does not parse is logged; a folder without a readable
    // skill.json is passed over silently.
    VLOG_WARN("Failed to parse skill manifest {}: {}", path.string(), manifest.error().to_string());
    return std::nullopt;
  }
  return std::move(*manifest);
}

SkillEntry entry_from_manifest(const SkillManifest& m, const std::filesystem::path& dir, bool builtin) {
  // The values are positional and must follow the field order of SkillEntry. installed_at stays
  // empty and active is true for every entry made here.
  return SkillEntry{m.name, path_text(dir), m.version, m.display_name, m.description, "", true, m.keywords, builtin};
}

SkillRegistry::SkillRegistry(SkillFolders folders) : folders_(std::move(folders)) {}

std::vector<std::pair<std::filesystem::path, SkillManifest>> SkillRegistry::scan_subdir(const std::filesystem::path& dir) const {
  std::vector<std::pair<std::filesystem::path, SkillManifest>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing root sets ec and yields an empty result; an error midway ends the walk and keeps
  // what was found so far.
  for (const auto end = std::filesystem::directory_iterator(); !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!std::filesystem::is_directory(it->path(), type_ec)) continue;
    if (auto manifest = read_manifest(it->path())) out.emplace_back(it->path(), std::move(*manifest));
  }
  return out;
}

std::optional<std::string> SkillRegistry::get_skill_md(std::string_view name) const {
  if (!plain_name(name)) return std::nullopt;
  for (const auto& dir : {folders_.builtin, folders_.community}) {
    if (auto text = read_text_file(dir / name / "SKILL.md")) return std::move(*text);
  }
  return std::nullopt;
}

std::vector<SkillEntry> SkillRegistry::list() const {
  std::vector<SkillEntry> entries;
  for (const auto& [dir, manifest] : scan_subdir(folders_.builtin)) entries.push_back(entry_from_manifest(manifest, dir, true));
  for (const auto& [dir, manifest] : scan_subdir(folders_.community)) {
    // The community entries added so far are compared too, so of two with the same manifest name
    // the first one listed wins.
    const bool taken = std::any_of(entries.begin(), entries.end(), [&](const SkillEntry& e) { return e.name == manifest.name; });
    if (!taken) entries.push_back(entry_from_manifest(manifest, dir, false));
  }
  return entries;
}

SkillQueryOutput SkillRegistry::query(const SkillQueryInput& input) const {
  SkillQueryOutput out;
  const auto words = text::segment(input.query);
  if (words.empty()) return out;
  for (const auto& root : {folders_.builtin, folders_.community}) {
    for (const auto& [dir, manifest] : scan_subdir(root)) {
      std::string folder = dir.filename().string();
      // get_skill_md refuses the empty name, so a folder whose name is not UTF-8 can contribute
      // hits from its data files only.
      if (!is_valid_utf8(folder)) folder.clear();
      if (input.skill && *input.skill != folder) continue;
      if (auto md = get_skill_md(folder)) {
        if (const float r = relevance(words, *md); r > 0) {
          out.hits.push_back({folder, folder + "/SKILL.md", std::move(*md), r, "SKILL.md"});
        }
      }
      std::error_code ec;
      std::filesystem::directory_iterator it(dir / "data", ec);
      for (const auto end = std::filesystem::directory_iterator(); !ec && it != end; it.increment(ec)) {
        auto text = read_text_file(it->path());
        if (!text) continue;
        const float r = relevance(words, *text);
        if (r <= 0) continue;
        const std::string file = sanitize_utf8(it->path().filename().string());
        out.hits.push_back({folder, fmt::format("{}/data/{}", folder, file), std::move(*text), r, "data/" + file});
      }
    }
  }
  // Equal scores keep their scan order, so builtin hits stay ahead of community ones.
  std::stable_sort(out.hits.begin(), out.hits.end(),
                   [](const SkillQueryHit& a, const SkillQueryHit& b) { return a.relevance > b.relevance; });
  out.total = out.hits.size();
  return out;
}

}  // namespace velkor::skill
