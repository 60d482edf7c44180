/*
 * Saves, searches, lists and deletes experience entries kept as JSON files in domain and category
 * folders. A save or delete turns its arguments into one relative path, while a query or list
 * gathers the category folders of a scope and reads their files through a visitor. Reads cover the
 * plugin root's library and, when there is one, an earlier library; a file in the first hides the
 * file at the same relative path in the second. Saves write only to the first, deletes remove from
 * both. No entries stay in memory between calls, so the files are the only shared state.
 */
#include "agent_tools/experience_library.hpp"

#include <algorithm>
#include <system_error>

#include "agent_tools/arguments.hpp"
#include "agent_tools/json_fields.hpp"
#include "agent_tools/library_files.hpp"
#include "core/strict_json.hpp"
#include "core/texts.hpp"
#include "text/unicode.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::agent_tools {
namespace fs = std::filesystem;
namespace {

using tools::success_result;

constexpr std::uint64_t kDefaultQueryLimit = 5;
constexpr std::uint64_t kDefaultListLimit = 20;
// This limit and the next count characters, not bytes: 300 Chinese characters take about 900 bytes
// in UTF-8.
constexpr std::size_t kSummaryChars = 300;
constexpr std::size_t kPreviewChars = 100;
constexpr std::string_view kEmptyPart = "domain / category / name 不能为空";
constexpr std::string_view kNulPart = "domain / category / name 不能包含 NUL 字符";

bool blank(std::string_view s) { return trim_white_space(s).empty(); }
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The refusal of a domain or category that is not one folder level, naming the argument.
std::optional<ToolResult> not_one_folder(std::string_view domain, std::string_view category) {
  // The domain is tested first, so when both values are bad the refusal names the domain.
  for (const auto& [key, value] : {std::pair{"domain", domain}, std::pair{"category", category}}) {
    if (!one_folder_level(value)) return ToolResult::failure(render(TextCode::NotOneFolderLevel, {key, value}));
  }
  return std::nullopt;
}

// A folder that is missing or can't be opened gives an empty list; an error during the walk ends
// it and keeps what was found so far.
std::vector<fs::path> child_dirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A code of its own, so an item whose type can't be read is skipped without ending the walk.
    std::error_code kind;
    if (it->is_directory(kind)) out.push_back(it->path());
  }
  return out;
}

// Appends the entries of one category folder in listing order; unreadable files are skipped, and so are
// those of the same name in `shadow` (the folder that replaces this one).
template <typename Visit>
bool read_folder(const fs::path& dir, Visit&& visit, const std::optional<fs::path>& shadow = std::nullopt) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    // symlink_status looks at the name itself, so even a broken link in the shadow folder hides
    // the older file. The test comes before the read and goes by name alone: a shadow file that
    // can't be parsed hides the older one as well.
    if (std::error_code seen; shadow && fs::exists(fs::symlink_status(*shadow / it->path().filename(), seen))) continue;
    auto text = read_text_file(it->path());
    if (!text) continue;
    auto entry = parse_experience_entry(*text);
    if (!entry) continue;
    // False tells the caller that the visitor wants no more. A missing folder, or one without a
    // usable entry, still ends in true, so the caller goes on to the next folder.
    if (!visit(std::move(*entry))) return false;
  }
  return true;
}

// The category folders of a scope. Without a domain every domain is searched; the category narrows each.
std::vector<fs::path> scope_folders(const fs::path& root, std::string_view domain, std::string_view category,
                                    bool category_needs_domain) {
  std::vector<fs::path> folders;
  const bool with_category = !blank(category);
  std::optional<std::string> safe_category = with_category ? one_folder_level(category) : std::nullopt;
  // A category that was given but is not one folder level matches nothing; dropping it instead
  // would widen the search to the whole domain.
  if (with_category && !safe_category) return folders;
  auto of_domain = [&](const fs::path& base) {
    std::error_code ec;
    if (with_category) {
      if (fs::exists(base / *safe_category, ec)) folders.push_back(base / *safe_category);
      return;
    }
    std::vector<fs::path> children = child_dirs(base);
    // A domain folder without subfolders stands in as its own category, so JSON files lying
    // directly in it are found. Once it has a subfolder, only the subfolders are read.
    if (children.empty() && fs::exists(base, ec)) children.push_back(base);
    folders.insert(folders.end(), children.begin(), children.end());
  };
  if (!blank(domain)) {
    // A domain that is not one folder level leaves the list empty, like a bad category.
    if (auto safe_domain = one_folder_level(domain)) of_domain(root / *safe_domain);
    return folders;
  }
  for (const fs::path& domain_dir : child_dirs(root)) {
    // Here the two callers differ. Given only the category "git", experience_query passes false
    // and visits the "git" folder of each domain, while experience_list passes true and visits all
    // category folders of all domains.
    if (with_category && category_needs_domain) {
      for (const fs::path& c : child_dirs(domain_dir)) folders.push_back(c);
    } else {
      of_domain(domain_dir);
    }
  }
  return folders;
}

// The category folders of a scope in the library and, after them, in the library older versions kept
// beside a plugin root not named `plugin` (still read, never moved), each of those with the library's
// folder that replaces it.
struct ScopeFolder {
  // An empty `shadow` marks a folder of the plugin root's own library, for which read_folder hides
  // nothing.
  fs::path dir;
  std::optional<fs::path> shadow;
};
std::vector<ScopeFolder> library_folders(const fs::path& plugin_root, std::string_view domain, std::string_view category,
                                         bool category_needs_domain) {
  const fs::path root = experiences_dir(plugin_root);
  std::vector<ScopeFolder> out;
  // These folders come first, so a list fills its limit from them before the older library, and
  // query hits of equal score keep them ahead.
  for (fs::path& dir : scope_folders(root, domain, category, category_needs_domain)) out.push_back({std::move(dir), std::nullopt});
  if (const auto earlier = earlier_plugin_root(plugin_root)) {
    const fs::path old_root = experiences_dir(*earlier);
    for (fs::path& dir : scope_folders(old_root, domain, category, category_needs_domain)) {
      // The same relative place under the current root: old_root/dev/git gets root/dev/git as its
      // shadow, whether or not that folder exists.
      fs::path shadow = root / dir.lexically_relative(old_root);
      out.push_back({std::move(dir), std::move(shadow)});
    }
  }
  return out;
}

// Where the entry at `path` in the library lies: there, or in the older library when only that holds it.
fs::path where_entry_lies(const fs::path& plugin_root, const fs::path& path) {
  return settled_plugin_file(plugin_root, path.lexically_relative(plugin_root));
}

// `term` must already be lower case, since only the values are lowered here. It may match any part
// of a value, and an empty term matches every value.
bool contains_lower(const std::vector<std::string>& values, std::string_view term) {
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return text::to_lower(v).find(term) != std::string::npos; });
}

// Splits at white space and lowers each word, so "Git  Rebase" gives "git" and "rebase". Repeated
// words are kept.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < query.size()) {
    const std::string_view rest = trim_start_white_space(query.substr(i));
    if (rest.empty()) break;
    std::size_t len = 0;
    while (len < rest.size()) {
      // White space is tested on decoded characters, not on bytes, and the step is the character's
      // full length, so a word is never cut inside a character.
      const DecodedChar c = decode_char_at(rest, len);
      if (is_white_space(c.value)) break;
      len += c.length;
    }
    terms.push_back(text::to_lower(rest.substr(0, len)));
    // `rest` is a view into `query`, so the pointer difference counts the white space skipped. In
    // " ab c" the first word starts at 1 with length 2, and the next round begins at 3.
    i = static_cast<std::size_t>(rest.data() - query.data()) + len;
  }
  return terms;
}

// The members every form of an entry begins with: name, domain, category, keywords, tags.
Json entry_head(const ExperienceEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["domain"] = e.domain;
  j["category"] = e.category;
  j["keywords"] = e.keywords;
  j["tags"] = e.tags;
  return j;
}

}  // namespace

Json to_json(const ExperienceEntry& e) {
  Json j = entry_head(e);
  j["content"] = e.content;
  j["created"] = e.created;
  j["updated"] = e.updated;
  return j;
}

Result<ExperienceEntry> experience_from_json(const Json& j) {
  if (!j.is_object()) return fail(VelkorError::json("an experience entry must be a JSON object"));
  ExperienceEntry e;
  // Each `out` points into the local `e`, so a failure halfway drops the partly filled entry and
  // returns the error of the first member that failed.
  for (auto [key, out] : {std::pair{"name", &e.name}, std::pair{"domain", &e.domain}, std::pair{"category", &e.category},
                          std::pair{"content", &e.content}, std::pair{"created", &e.created},
                          std::pair{"updated", &e.updated}}) {
    auto v = fields::text(j, key);
    if (!v) return fail(v.error());
    *out = std::move(*v);
  }
  auto keywords = fields::texts(j, "keywords", true);
  if (!keywords) return fail(keywords.error());
  auto tags = fields::texts(j, "tags", false);
  if (!tags) return fail(tags.error());
  e.keywords = std::move(*keywords);
  e.tags = std::move(*tags);
  return e;
}

Result<ExperienceEntry> parse_experience_entry(std::string_view text) {
  auto json = parse_json_unique_keys(text);
  if (!json) return fail(json.error());
  return experience_from_json(*json);
}

// Different names can meet in one file: "a/b" and "a_b" both become "a_b", and a later save under
// either replaces the entry.
std::string sanitize_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

fs::path experiences_dir(const fs::path& plugin_root) { return plugin_root / "experiences"; }

Json summarize_entry(const ExperienceEntry& e) {
  Json j = entry_head(e);
  std::string summary(take_chars(e.content, kSummaryChars));
  // Dots are added only when something was cut: 300 characters pass whole, 301 become 300 plus
  // "...".
  if (char_count(e.content) > kSummaryChars) summary += "...";
  j["summary"] = std::move(summary);
  return j;
}

tools::ToolOutcome experience_save(const ExperienceServices& services, const Json& arguments) {
  const std::string domain = text_or_empty(arguments, "domain");
  const std::string category = text_or_empty(arguments, "category");
  const std::string name = text_or_empty(arguments, "name");
  const std::string content = text_or_empty(arguments, "content");
  std::vector<std::string> keywords = text_list_arg(arguments, "keywords");
  if (blank(domain) || blank(category) || blank(name)) return ToolResult::failure(std::string(kEmptyPart));
  if (keywords.empty()) return ToolResult::failure("keywords 不能为空");
  if (blank(content)) return ToolResult::failure("content 不能为空");
  if (has_nul(domain) || has_nul(category) || has_nul(name)) return ToolResult::failure(std::string(kNulPart));
  if (auto refused = not_one_folder(domain, category)) return *refused;
  // not_one_folder has already refused values for which these calls give nothing, so both can be
  // dereferenced in the path below.
  const auto safe_domain = one_folder_level(domain);
  const auto safe_category = one_folder_level(category);

  ExperienceEntry entry;
  entry.name = sanitize_name(name);
  // The entry records domain and category as the caller wrote them, while the path uses the forms
  // one_folder_level returned.
  entry.domain = domain;
  entry.category = category;
  entry.keywords = std::move(keywords);
  entry.tags = text_list_arg(arguments, "tags");
  entry.content = content;
  entry.updated = library_time(services.clock->wall_now());
  // Both times are equal on a first save; `created` is replaced below when an earlier entry can be
  // read.
  entry.created = entry.updated;
  const fs::path path = experiences_dir(services.plugin_root()) / *safe_domain / *safe_category / (entry.name + ".json");
  // The entry keeps the creation time it was first saved with, read and written back under the lock
  // between copies of the program (one per category folder, not a lock file beside every entry).
  const SharedFileLock copies = SharedFileLock::acquire_folder_or_log(path.parent_path());
  // Found only after the lock is taken. An entry that just the older library holds still passes on
  // its creation time, though the new file goes to `path`.
  const fs::path lies = where_entry_lies(services.plugin_root(), path);
  FileRead existing = read_json_file(lies);
  if (existing.state == FileRead::State::Read) {
    // JSON that parses but is not a valid entry counts as unreadable too, so the step below keeps
    // it aside before the write.
    if (auto old = experience_from_json(existing.json)) entry.created = old->created;
    else existing.state = FileRead::State::Unreadable;
  }
  // Only a file at `path` itself would be lost to the write; an unreadable one in the older
  // library is left where it is.
  if (existing.state == FileRead::State::Unreadable && lies == path) {
    if (auto aside = keep_unreadable_aside(path); !aside) {
      return ToolResult::failure("写入文件失败: an unreadable file is in the way and could not be kept aside (" +
                                 aside.error() + "); save under another name");
    }
  }
  if (auto written = write_json_file(path, to_json(entry), "创建目录失败: ", "写入文件失败: "); !written) {
    return ToolResult::failure(std::move(written.error()));
  }
  return success_result("经验已保存: " + workspace_label(services.plugin_root(), path));
}

tools::ToolOutcome experience_query(const ExperienceServices& services, const Json& arguments) {
  const std::string query = text_or_empty(arguments, "query");
  const std::uint64_t limit = unsigned_arg(arguments, "limit").value_or(kDefaultQueryLimit);
  if (blank(query)) return ToolResult::failure("query 不能为空");
  const std::vector<std::string> terms = query_terms(query);
  struct Hit {
    ExperienceEntry entry;
    int score;
  };
  std::vector<Hit> hits;
  for (const auto& [folder, shadow] :
       library_folders(services.plugin_root(), text_or_empty(arguments, "domain"), text_or_empty(arguments, "category"), false)) {
    read_folder(folder, [&](ExperienceEntry entry) {
      const std::string content = text::to_lower(entry.content);
      // Each term must occur somewhere, but the places may differ: one term can match a keyword
      // and the next the content or a tag.
      const bool all = std::all_of(terms.begin(), terms.end(), [&](const std::string& t) {
        return contains_lower(entry.keywords, t) || content.find(t) != std::string::npos || contains_lower(entry.tags, t);
      });
      if (!all) return true;
      auto counted = [&](const std::vector<std::string>& values) {
        return static_cast<int>(std::count_if(values.begin(), values.end(), [&](const std::string& v) {
          const std::string lower = text::to_lower(v);
          return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return lower.find(t) != std::string::npos; });
        }));
      };
      // A value counts once however many terms it holds. For the term "git", the keywords "git"
      // and "git rebase" and the tag "git" give 3 * 2 + 2 * 1 = 8. An entry matched by its content
      // alone scores 0 and is still a hit.
      const int score = 3 * counted(entry.keywords) + 2 * counted(entry.tags);
      hits.push_back({std::move(entry), score});
      return true;
    }, shadow);
  }
  if (hits.empty()) return success_result("无匹配经验");
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  Json out = Json::array();
  // The limit applies after sorting, so all matches are read and ranked before any are dropped; a
  // limit of 0 gives an empty array.
  for (std::size_t i = 0; i < hits.size() && i < limit; ++i) out.push_back(summarize_entry(hits[i].entry));
  return success_result(dump_pretty(out));
}

tools::ToolOutcome experience_list(const ExperienceServices& services, const Json& arguments) {
  const std::string tag = text::to_lower(text_or_empty(arguments, "tag"));
  const std::uint64_t limit = unsigned_arg(arguments, "limit").value_or(kDefaultListLimit);
  Json out = Json::array();
  for (const auto& [folder, shadow] :
       library_folders(services.plugin_root(), text_or_empty(arguments, "domain"), text_or_empty(arguments, "category"), true)) {
    // Tested before a folder is opened, so a limit of 0 gives an empty array instead of one item.
    if (out.size() >= limit) break;
    const bool more = read_folder(folder, [&](ExperienceEntry entry) {
      // An empty tag turns the filter off. Otherwise part of a tag is enough, in any case: "win"
      // finds "Windows".
      if (!tag.empty() && !contains_lower(entry.tags, tag)) return true;
      Json item = entry_head(entry);
      item["preview"] = std::string(take_chars(entry.content, kPreviewChars));
      item["updated"] = entry.updated;
      out.push_back(std::move(item));
      // The item just added is counted, so the walk stops as soon as the limit is reached. Entries
      // are taken in directory order, not by date.
      return out.size() < limit;
    }, shadow);
    if (!more) break;
  }
  return success_result(dump_pretty(out));
}

tools::ToolOutcome experience_delete(const ExperienceServices& services, const Json& arguments) {
  const std::string domain = text_or_empty(arguments, "domain");
  const std::string category = text_or_empty(arguments, "category");
  const std::string name = text_or_empty(arguments, "name");
  if (blank(domain) || blank(category) || blank(name)) return ToolResult::failure(std::string(kEmptyPart));
  if (has_nul(domain) || has_nul(category) || has_nul(name)) return ToolResult::failure(std::string(kNulPart));
  if (auto refused = not_one_folder(domain, category)) return *refused;
  const auto safe_domain = one_folder_level(domain);
  const auto safe_category = one_folder_level(category);
  const std::string stem = sanitize_name(name);
  // Must be built the same way as in experience_save, or an entry could not be found again under
  // the name it was saved with.
  const fs::path entry = fs::path(*safe_domain) / *safe_category / (stem + ".json");
  const fs::path own = experiences_dir(services.plugin_root()) / entry;
  // A copy in the older library that the plugin root's entry hid would come into view once that is gone:
  // the entry goes from both places, the older first, so a failure leaves the plugin root's one in view.
  std::vector<fs::path> copies;
  std::error_code ec;
  if (const auto earlier = earlier_plugin_root(services.plugin_root())) {
    const fs::path older = experiences_dir(*earlier) / entry;
    if (fs::exists(fs::symlink_status(older, ec))) copies.push_back(older);
  }
  if (fs::exists(fs::symlink_status(own, ec))) copies.push_back(own);
  if (copies.empty()) return ToolResult::failure("经验条目未找到: " + workspace_label(services.plugin_root(), own));
  for (const fs::path& copy : copies) {
    // fs::remove would also delete an empty folder, so a folder of this name is refused first.
    // That refusal sets no error code, and the message then falls back to is_a_directory.
    if (fs::is_directory(fs::symlink_status(copy, ec)) || !fs::remove(copy, ec) || ec) {
      return ToolResult::failure("删除失败: " + (ec ? ec : std::make_error_code(std::errc::is_a_directory)).message());
    }
  }
  // The last copy is the plugin root's when it had one, otherwise the older library's, so the
  // label names the entry that was in view.
  return success_result("经验已删除: " + workspace_label(services.plugin_root(), copies.back()));
}

}  // namespace velkor::agent_tools
