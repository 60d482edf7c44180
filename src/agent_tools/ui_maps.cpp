/*
 * Keeps one JSON map per application, holding its screens and its operation experiences, in a
 * category folder under the plugin root, and searches those maps. A save checks its arguments,
 * takes the category folder's lock, reads the stored map or starts a new one, replaces or appends
 * one record and writes the whole map back. A search gathers files from the current and the older
 * map folder, parses each, scores its experiences against the query words and lists the
 * applications by total score. Nothing is kept in memory between calls, so the files are the only
 * shared state and the lock must span both reading and writing.
 */
#include "agent_tools/ui_maps.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "agent_tools/arguments.hpp"
#include "agent_tools/json_fields.hpp"
#include "agent_tools/library_files.hpp"
#include "core/bounded_json.hpp"
#include "core/strict_json.hpp"
#include "core/texts.hpp"
#include "text/unicode.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::agent_tools::ui_maps {
namespace fs = std::filesystem;
namespace {

using tools::success_result;

// Counts applications in the answer, not screens or experiences.
constexpr std::uint64_t kDefaultSearchLimit = 10;
// The member of a map keyed by screen name: a name given twice there is no fault, the later entry counts.
constexpr std::string_view kScreens = "screens";

// The shape of the element readers below, so that list_of can take one as a plain function
// pointer.
template <typename T>
using Reader = Result<T> (*)(const Json&);

// Reads an optional array member whose every element must read as T.
template <typename T>
Result<std::vector<T>> list_of(const Json& object, const char* key, Reader<T> read) {
  std::vector<T> out;
  const auto it = object.find(key);
  // An absent member reads as an empty list, but a present null is not an array and fails.
  if (it == object.end()) return out;
  if (!it->is_array()) return fail(VelkorError::json(std::string("invalid type for `") + key + "`: expected an array"));
  for (const Json& item : *it) {
    auto v = read(item);
    // One bad element fails the whole list; nothing is skipped here, so a damaged record makes its
    // map unreadable instead of being lost at the next save.
    if (!v) return fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Run before the field readers, so that a wrong JSON type is reported by the record's name.
Result<void> need_object(const Json& j, const char* what) {
  if (!j.is_object()) return fail(VelkorError::json(std::string(what) + " must be a JSON object"));
  return {};
}

// Evaluates the expression once, returns its error from the enclosing function, or else declares
// the variable with the value moved out. It expands to several statements and leaves two names in
// scope, so it needs a braced block and a name not yet used there.
#define VELKOR_TRY(var, expr)            \
  auto var##_r = (expr);                 \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

Result<Rect> rect_from_json(const Json& j) {
  if (auto o = need_object(j, "rect"); !o) return fail(o.error());
  VELKOR_TRY(x, fields::int32(j, "x"));
  VELKOR_TRY(y, fields::int32(j, "y"));
  VELKOR_TRY(width, fields::int32(j, "width"));
  VELKOR_TRY(height, fields::int32(j, "height"));
  return Rect{x, y, width, height};
}

Result<Element> element_from_json(const Json& j) {
  if (auto o = need_object(j, "element"); !o) return fail(o.error());
  VELKOR_TRY(name, fields::text(j, "name"));
  VELKOR_TRY(type, fields::text(j, "type"));
  VELKOR_TRY(rel_x, fields::int32(j, "rel_x"));
  VELKOR_TRY(rel_y, fields::int32(j, "rel_y"));
  // Only the activation may be left out; it then stays empty and element_to_json writes no member
  // for it.
  VELKOR_TRY(activation, fields::optional_text(j, "activation"));
  return Element{std::move(name), std::move(type), rel_x, rel_y, std::move(activation)};
}

// Regions and anchors may be absent and read as empty lists, while a failure to read the time
// fails the screen.
Result<ScreenInfo> screen_from_json(const Json& j) {
  if (auto o = need_object(j, "screen"); !o) return fail(o.error());
  VELKOR_TRY(regions, list_of<Region>(j, "regions", region_from_json));
  VELKOR_TRY(anchors, list_of<Anchor>(j, "anchors", anchor_from_json));
  VELKOR_TRY(updated_at, fields::text(j, "updated_at"));
  return ScreenInfo{std::move(regions), std::move(anchors), std::move(updated_at)};
}

Json anchor_json(const Anchor& a) {
  Json j = Json::object();
  j["type"] = a.type;
  j["value"] = a.value;
  j["rel_x"] = a.rel_x;
  j["rel_y"] = a.rel_y;
  return j;
}

Json rect_json(const Rect& r) {
  Json j = Json::object();
  j["x"] = r.x;
  j["y"] = r.y;
  j["width"] = r.width;
  j["height"] = r.height;
  return j;
}

// The stored form of a region: name, rect, description, anchor (when present), elements.
Json region_file_json(const Region& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["rect"] = rect_json(r.rect);
  j["description"] = r.description;
  // Left out rather than written as null; region_from_json reads both forms as no anchor.
  if (r.anchor) j["anchor"] = anchor_json(*r.anchor);
  Json elements = Json::array();
  for (const Element& e : r.elements) elements.push_back(element_to_json(e));
  j["elements"] = std::move(elements);
  return j;
}

// The full form is what the file stores and what a search for one screen answers. The short form
// drops the tool chain, summary, screen and workflow, which keeps a general search's answer small.
Json experience_json(const Experience& e, bool full) {
  Json j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["keywords"] = e.keywords;
  if (full) {
    j["tool_chain"] = e.tool_chain;
    j["summary"] = e.summary;
    j["screen_ref"] = e.screen_ref;
    j["workflow_id"] = e.workflow_id;
  }
  return j;
}

// Makes a name usable as one file name: "a/b:c" becomes "a_b_c". Going byte by byte cannot harm
// UTF-8 text, because the replaced characters are ASCII and the bytes of a multi-byte character
// are all above that range.
std::string safe_file_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (std::string_view("|<>\"/?\\*:").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

// The system's file calls end a path at the first NUL, so a name holding one would lead to a
// different file than the one named.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The saved map as the answers name it: in the plugin root's maps, with the category and the application
// name as given (not the file name's form).
std::string saved_label(const fs::path& plugin_root, const std::string& category, const std::string& app_name) {
  return workspace_label(plugin_root, ui_maps_dir(plugin_root)) + "/" + category + "/" + app_name + ".json";
}

// The maps older versions kept beside a plugin root not named `plugin`: still read, never moved.
std::optional<fs::path> earlier_maps_dir(const fs::path& plugin_root) {
  if (auto earlier = earlier_plugin_root(plugin_root)) return ui_maps_dir(*earlier);
  return std::nullopt;
}

// The map to change: the stored one (in the older maps when only they hold it), or a new one when there
// is none. An unreadable file is kept aside first, so the save that replaces it destroys nothing.
std::expected<UiMapsFile, std::string> map_to_change(const fs::path& path, const fs::path& plugin_root,
                                                     const std::string& category, const std::string& app_name,
                                                     const std::string& now) {
  // The path is made relative to the plugin root so the same place can be looked up in the older
  // maps; the result differs from the given path when the map lies there.
  const fs::path lies = settled_plugin_file(plugin_root, path.lexically_relative(plugin_root));
  FileRead existing = read_json_file(lies, kScreens);
  if (existing.state == FileRead::State::Read) {
    if (auto map = map_from_json(existing.json)) return std::move(*map);
    // Valid JSON that does not have the form of a map is treated like a file that could not be
    // parsed, so it too is kept aside.
    existing.state = FileRead::State::Unreadable;
  }
  // An unreadable older map stays where it lies; the new one replaces it.
  if (lies != path) return UiMapsFile{app_name, category, now, {}, {}};
  if (existing.state == FileRead::State::Unreadable) {
    if (auto aside = keep_unreadable_aside(path); !aside) {
      return std::unexpected("写入失败: an unreadable map is in the way and could not be kept aside (" + aside.error() + ")");
    }
  }
  // Reached when there is no file yet, or when the unreadable one has been moved out of the way.
  return UiMapsFile{app_name, category, now, {}, {}};
}

std::string not_one_level(std::string_view category) {
  return render(TextCode::NotOneFolderLevel, {"app_category", category});
}

// Written to the place of the record's own category and name; a record whose category names no single
// folder (a file edited by hand) is refused rather than written elsewhere.
std::expected<void, std::string> write_map(const fs::path& root, const UiMapsFile& map) {
  // The target is always under the given root, so a map that was read from the older folder is
  // written to the current one with its earlier content.
  const auto path = file_path(root, map.app_category, map.app_name);
  if (!path) return std::unexpected(not_one_level(map.app_category));
  return write_json_file(*path, to_json(map), "创建目录失败: ", "写入失败: ");
}

// An empty result means the names are accepted. Both saves call this before file_path and rely on
// it: they dereference that path without a test of their own.
std::optional<ToolResult> check_app(const std::string& category, const std::string& app_name) {
  if (has_nul(category) || has_nul(app_name)) {
    return ToolResult::failure("app_category / app_name 不能包含 NUL 字符");
  }
  if (!one_folder_level(category)) return ToolResult::failure(not_one_level(category));
  return std::nullopt;
}

// Both sides must already be in lower case.
bool occurs(std::string_view haystack_lower, const std::string& word) { return haystack_lower.find(word) != std::string_view::npos; }

// Splits at white space and lowers each word: "Login  Button" gives "login" and "button", and the
// double space adds no empty word. Decoding whole characters keeps a byte inside a multi-byte
// character from being taken for a space.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < query.size();) {
    const DecodedChar c = decode_char_at(query, i);
    if (is_white_space(c.value)) {
      if (!current.empty()) words.push_back(text::to_lower(current));
      current.clear();
    } else {
      current.append(query.substr(i, c.length));
    }
    i += c.length;
  }
  // The last word has no white space after it to close it.
  if (!current.empty()) words.push_back(text::to_lower(current));
  return words;
}

// Walks the folder tree and adds its .json files to the found list. The category filter applies to
// the first level only, since deeper folders lie within a category already chosen.
void collect_into(const fs::path& dir, std::string_view category_lower, bool top, std::set<fs::path>& visited,
                  std::vector<fs::path>& found) {
  std::error_code ec;
  // An error ends the walk of this folder without a report; the files found so far are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) {
      if (top && !category_lower.empty()) {
        const std::string name = it->path().filename().string();
        // A name that is not valid UTF-8 cannot be compared in lower case, so it matches no
        // category.
        if (!is_valid_utf8(name) || text::to_lower(name) != category_lower) continue;
      }
      if (it->is_symlink(kind)) {
        const fs::path real = fs::canonical(it->path(), kind);
        // Links to folders are followed, but each real target once. A link to a folder above it is
        // entered the first time; when the walk meets the same link again inside, the insert fails
        // and the recursion ends. A broken link is skipped.
        if (kind || !visited.insert(real).second) continue;
      }
      collect_into(it->path(), category_lower, false, visited, found);
    } else if (it->path().extension() == ".json") {
      found.push_back(it->path());
    }
  }
}

}  // namespace

Result<Region> region_from_json(const Json& j) {
  if (auto o = need_object(j, "region"); !o) return fail(o.error());
  VELKOR_TRY(name, fields::text(j, "name"));
  const auto rect_it = j.find("rect");
  if (rect_it == j.end()) return fail(VelkorError::json("missing field `rect`"));
  VELKOR_TRY(rect, rect_from_json(*rect_it));
  VELKOR_TRY(description, fields::text(j, "description"));
  std::optional<Anchor> anchor;
  // A null anchor counts as none, but an anchor that is present and malformed fails the region.
  if (const auto a = j.find("anchor"); a != j.end() && !a->is_null()) {
    VELKOR_TRY(read, anchor_from_json(*a));
    anchor = std::move(read);
  }
  VELKOR_TRY(elements, list_of<Element>(j, "elements", element_from_json));
  return Region{std::move(name), rect, std::move(description), std::move(anchor), std::move(elements)};
}

Result<Anchor> anchor_from_json(const Json& j) {
  if (auto o = need_object(j, "anchor"); !o) return fail(o.error());
  VELKOR_TRY(type, fields::text(j, "type"));
  VELKOR_TRY(value, fields::text(j, "value"));
  VELKOR_TRY(rel_x, fields::int32(j, "rel_x"));
  VELKOR_TRY(rel_y, fields::int32(j, "rel_y"));
  return Anchor{std::move(type), std::move(value), rel_x, rel_y};
}

// Reads all seven members or fails at the first that cannot be read; whether id and name are empty
// is for save_experience to check.
Result<Experience> experience_from_json(const Json& j) {
  if (auto o = need_object(j, "experience"); !o) return fail(o.error());
  VELKOR_TRY(id, fields::text(j, "id"));
  VELKOR_TRY(name, fields::text(j, "name"));
  VELKOR_TRY(keywords, fields::texts(j, "keywords", false));
  VELKOR_TRY(tool_chain, fields::texts(j, "tool_chain", false));
  VELKOR_TRY(summary, fields::text(j, "summary"));
  VELKOR_TRY(screen_ref, fields::text(j, "screen_ref"));
  VELKOR_TRY(workflow_id, fields::text(j, "workflow_id"));
  return Experience{std::move(id),      std::move(name),       std::move(keywords),   std::move(tool_chain),
                    std::move(summary), std::move(screen_ref), std::move(workflow_id)};
}

// The strict reader behind both saving and searching: one faulty screen or experience fails the
// whole map. Missing screens or experiences read as empty.
Result<UiMapsFile> map_from_json(const Json& j) {
  if (auto o = need_object(j, "a UI map"); !o) return fail(o.error());
  VELKOR_TRY(app_name, fields::text(j, "app_name"));
  VELKOR_TRY(app_category, fields::text(j, "app_category"));
  VELKOR_TRY(updated_at, fields::text(j, "updated_at"));
  UiMapsFile map{std::move(app_name), std::move(app_category), std::move(updated_at), {}, {}};
  if (const auto s = j.find("screens"); s != j.end()) {
    if (!s->is_object()) return fail(VelkorError::json("invalid type for `screens`: expected an object"));
    for (auto it = s->begin(); it != s->end(); ++it) {
      VELKOR_TRY(screen, screen_from_json(it.value()));
      map.screens.emplace_back(it.key(), std::move(screen));
    }
  }
  VELKOR_TRY(experiences, list_of<Experience>(j, "experiences", experience_from_json));
  map.experiences = std::move(experiences);
  return map;
}

#undef VELKOR_TRY

Result<UiMapsFile> parse_ui_map(std::string_view text) {
  // A member of a record given twice makes the map unreadable; a screen named twice does not (the later
  // entry counts).
  auto json = parse_json_unique_keys(text, kScreens);
  if (!json) return fail(json.error());
  return map_from_json(*json);
}

// Writes the members map_from_json reads, so a saved map can be loaded again.
Json to_json(const UiMapsFile& map) {
  Json j = Json::object();
  j["app_name"] = map.app_name;
  j["app_category"] = map.app_category;
  j["updated_at"] = map.updated_at;
  Json screens = Json::object();
  for (const auto& [name, screen] : map.screens) {
    Json s = Json::object();
    Json regions = Json::array();
    for (const Region& r : screen.regions) regions.push_back(region_file_json(r));
    Json anchors = Json::array();
    for (const Anchor& a : screen.anchors) anchors.push_back(anchor_json(a));
    s["regions"] = std::move(regions);
    s["anchors"] = std::move(anchors);
    s["updated_at"] = screen.updated_at;
    // Screens are keyed by name, so two entries of the same name would become one; save_screen
    // replaces by name and adds no such pair.
    screens[name] = std::move(s);
  }
  j["screens"] = std::move(screens);
  Json experiences = Json::array();
  for (const Experience& e : map.experiences) experiences.push_back(experience_json(e, true));
  j["experiences"] = std::move(experiences);
  return j;
}

// The form for search answers: the same members as the stored form, set in another order.
Json region_to_json(const Region& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["description"] = r.description;
  j["rect"] = rect_json(r.rect);
  Json elements = Json::array();
  for (const Element& e : r.elements) elements.push_back(element_to_json(e));
  j["elements"] = std::move(elements);
  if (r.anchor) j["anchor"] = anchor_json(*r.anchor);
  return j;
}

Json element_to_json(const Element& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["type"] = e.type;
  j["rel_x"] = e.rel_x;
  j["rel_y"] = e.rel_y;
  if (e.activation) j["activation"] = *e.activation;
  return j;
}

fs::path ui_maps_dir(const fs::path& plugin_root) { return plugin_root / "ui-maps"; }

// Gives no path when the category is not a single folder level. The application name needs no such
// refusal, as its separators are replaced: folder "games" and name "a/b" give games/a_b.json under
// the root.
std::optional<fs::path> file_path(const fs::path& root, std::string_view category, std::string_view app_name) {
  const auto folder = one_folder_level(category);
  if (!folder) return std::nullopt;
  return root / *folder / (safe_file_part(app_name) + ".json");
}

void collect_json_files(const fs::path& dir, std::string_view category, std::vector<fs::path>& found) {
  std::set<fs::path> visited;
  std::error_code ec;
  // The starting folder is marked as visited first, so a link leading back to it is not walked a
  // second time.
  if (const fs::path real = fs::canonical(dir, ec); !ec) visited.insert(real);
  collect_into(dir, category.empty() ? std::string() : text::to_lower(category), true, visited, found);
}

tools::ToolOutcome save_screen(const UiMapServices& services, const Json& arguments) {
  const std::string category = text_or_empty(arguments, "app_category");
  const std::string app_name = text_or_empty(arguments, "app_name");
  const std::string screen_name = text_or_empty(arguments, "screen_name");
  if (category.empty() || app_name.empty() || screen_name.empty()) {
    return ToolResult::failure("app_category / app_name / screen_name 不能为空");
  }
  if (auto refused = check_app(category, app_name)) return std::move(*refused);
  std::vector<Region> regions;
  if (arguments.contains("regions") && arguments["regions"].is_array()) {
    for (const Json& item : arguments["regions"]) {
      // An item that does not read as a region is dropped without a message. Of three regions, one
      // of them without a rect, two are saved.
      if (auto r = region_from_json(item)) regions.push_back(std::move(*r));
    }
  }
  std::vector<Anchor> anchors;
  if (arguments.contains("anchors") && arguments["anchors"].is_array()) {
    for (const Json& item : arguments["anchors"]) {
      // Unreadable anchors are dropped too, and the list may end up empty.
      if (auto a = anchor_from_json(item)) anchors.push_back(std::move(*a));
    }
  }
  // Tested after reading, so it also refuses a call in which no region could be read.
  if (regions.empty()) return ToolResult::failure("regions 不能为空");
  // Taken once, so the screen and its map carry the same time.
  const std::string now = library_time(services.clock->wall_now());
  const fs::path root = ui_maps_dir(services.plugin_root());
  const fs::path path = *file_path(root, category, app_name);  // the category was checked above
  // A map gathers screens and experiences saved at different times, by other runs and by other copies
  // of the program: it is read and written back under the category folder's lock.
  const SharedFileLock copies = SharedFileLock::acquire_folder_or_log(path.parent_path());
  // Must come after the lock: a map read earlier could miss another writer's record, and writing
  // it back would erase that record.
  auto map = map_to_change(path, services.plugin_root(), category, app_name, now);
  if (!map) return ToolResult::failure(std::move(map.error()));
  ScreenInfo screen{std::move(regions), std::move(anchors), now};
  auto same = std::find_if(map->screens.begin(), map->screens.end(), [&](const auto& s) { return s.first == screen_name; });
  // The new screen takes the old one's place entirely; its former regions and anchors are not
  // merged in.
  if (same != map->screens.end()) same->second = std::move(screen);
  else map->screens.emplace_back(screen_name, std::move(screen));
  map->updated_at = now;
  // The lock is still held here and is released when the function returns.
  if (auto written = write_map(root, *map); !written) return ToolResult::failure(std::move(written.error()));
  return success_result("屏幕「" + screen_name + "」布局已保存: " + saved_label(services.plugin_root(), category, app_name));
}

tools::ToolOutcome save_experience(const UiMapServices& services, const Json& arguments) {
  const std::string category = text_or_empty(arguments, "app_category");
  const std::string app_name = text_or_empty(arguments, "app_name");
  if (category.empty() || app_name.empty()) return ToolResult::failure("app_category / app_name 不能为空");
  if (auto refused = check_app(category, app_name)) return std::move(*refused);
  if (!arguments.contains("experience") || !arguments["experience"].is_object()) {
    return ToolResult::failure("experience 参数无效或缺失");
  }
  auto experience = experience_from_json(arguments["experience"]);
  // Unlike the regions of save_screen, a malformed experience is refused with the reader's
  // message, as there is only this one record to save.
  if (!experience) return ToolResult::failure("experience 格式错误: " + experience.error().detail());
  if (experience->id.empty() || experience->name.empty()) {
    return ToolResult::failure("experience.id 和 experience.name 不能为空");
  }
  const std::string now = library_time(services.clock->wall_now());
  const fs::path root = ui_maps_dir(services.plugin_root());
  const fs::path path = *file_path(root, category, app_name);  // the category was checked above
  const SharedFileLock copies = SharedFileLock::acquire_folder_or_log(path.parent_path());
  auto map = map_to_change(path, services.plugin_root(), category, app_name, now);
  if (!map) return ToolResult::failure(std::move(map.error()));
  // Copied now because the experience is moved into the map before the answer is built.
  const std::string shown_name = experience->name;
  auto same = std::find_if(map->experiences.begin(), map->experiences.end(),
                           [&](const Experience& e) { return e.id == experience->id; });
  // The id decides identity: a record with a known id is replaced whole, even under a new name,
  // and keeps its position in the list.
  if (same != map->experiences.end()) *same = std::move(*experience);
  else map->experiences.push_back(std::move(*experience));
  map->updated_at = now;
  if (auto written = write_map(root, *map); !written) return ToolResult::failure(std::move(written.error()));
  return success_result("操作经验「" + shown_name + "」已保存: " + saved_label(services.plugin_root(), category, app_name));
}

tools::ToolOutcome search(const UiMapServices& services, const Json& arguments) {
  const std::string query(trim_white_space(text_or_empty(arguments, "query")));
  // With no words the test for all words would hold for every text, and the query would match
  // everything.
  if (query.empty()) return ToolResult::failure("query 不能为空");
  const std::vector<std::string> words = query_words(query);
  const std::string category = text_or_empty(arguments, "app_category");
  // A map's file is named after its application with the characters a file name cannot hold replaced; the
  // filter names the application as the save was given it.
  const std::string app_filter = safe_file_part(text_or_empty(arguments, "app_name"));
  const std::string screen_name = text_or_empty(arguments, "screen_name");
  const std::uint64_t limit = unsigned_arg(arguments, "limit").value_or(kDefaultSearchLimit);
  // Two modes: with a screen name the answer holds that screen's full regions and its experiences
  // in full; without one it lists matching screens with a region count and experiences in short
  // form.
  const bool screen_search = !screen_name.empty();
  const fs::path root = ui_maps_dir(services.plugin_root());
  const auto earlier_root = earlier_maps_dir(services.plugin_root());
  std::error_code ec;
  if (!fs::exists(root, ec) && !(earlier_root && fs::exists(*earlier_root, ec))) return success_result("无匹配结果（目录不存在）");
  std::vector<fs::path> files;
  collect_json_files(root, category, files);
  if (earlier_root) {
    std::vector<fs::path> earlier;
    collect_json_files(*earlier_root, category, earlier);
    for (fs::path& file : earlier) {
      // The current copy of a map wins: if chat/a.json exists under both folders, the older one is
      // left out and the application appears once.
      if (!fs::exists(root / file.lexically_relative(*earlier_root), ec)) files.push_back(std::move(file));
    }
  }
  if (files.empty()) return success_result("无匹配结果");

  auto every_word_in = [&](std::string_view lower) {
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return occurs(lower, w); });
  };
  struct AppEntry {
    Json json;
    std::int64_t score;
  };
  std::vector<AppEntry> entries;
  for (const fs::path& file : files) {
    if (!app_filter.empty()) {
      const std::string stem = file.stem().string();
      // Compared before the file is opened, which spares reading the others. Unlike the category,
      // the application name must match in case.
      if (!is_valid_utf8(stem) || stem != app_filter) continue;
    }
    auto text = read_text_file(file);
    if (!text) continue;
    auto map = parse_ui_map(*text);
    // A search passes over files it cannot read or parse; only a save deals with them.
    if (!map) continue;
    const bool app_match = every_word_in(text::to_lower(map->app_name));
    Json screens = Json::array();
    std::set<std::string> skeleton_names;
    if (screen_search) {
      for (const auto& [name, screen] : map->screens) {
        // The screen is picked by its exact name alone; the query words play no part in that
        // choice.
        if (name != screen_name) continue;
        Json regions = Json::array();
        for (const Region& r : screen.regions) regions.push_back(region_to_json(r));
        screens = Json::array({Json{{"screen_name", screen_name}, {"regions", std::move(regions)}}});
      }
    } else {
      for (const auto& [name, screen] : map->screens) {
        if (!every_word_in(text::to_lower(name))) continue;
        // Remembered so that experiences belonging to a listed screen score higher below.
        skeleton_names.insert(name);
        screens.push_back(Json{{"screen_name", name}, {"region_count", screen.regions.size()}});
      }
    }
    Json experiences = Json::array();
    std::int64_t total = 0;
    for (const Experience& e : map->experiences) {
      if (screen_search && e.screen_ref != screen_name) continue;
      std::int64_t score = 0;
      for (const std::string& w : words) {
        // A word earns its four points once, however many keywords contain it.
        if (std::any_of(e.keywords.begin(), e.keywords.end(),
                        [&](const std::string& k) { return occurs(text::to_lower(k), w); })) {
          score += 4;
        }
      }
      const std::string summary = text::to_lower(e.summary);
      for (const std::string& w : words) {
        if (occurs(summary, w)) score += 2;
      }
      // Name and application count only when they hold every word. For "login form", the keyword
      // "login page" gives 4, the summary "Fill the login form" gives 2 + 2 and the name "Login"
      // gives nothing: 8, or 10 if its screen is listed.
      if (every_word_in(text::to_lower(e.name))) score += 3;
      if (app_match) score += 3;
      if (screen_search || skeleton_names.contains(e.screen_ref)) score += 2;
      // With a screen name each experience that gets this far belongs to that screen and has at
      // least 2 points, so only the general search drops any.
      if (!screen_search && score == 0) continue;
      experiences.push_back(experience_json(e, screen_search));
      // The sum ranks the application; one that matched by its screens alone stays at 0 and sorts
      // last.
      total += score;
    }
    if (screens.empty() && experiences.empty()) continue;
    Json entry = Json::object();
    entry["app_name"] = map->app_name;
    entry["app_category"] = map->app_category;
    entry["matched_screens"] = std::move(screens);
    entry["matched_experiences"] = std::move(experiences);
    entries.push_back({std::move(entry), total});
  }
  if (entries.empty()) return success_result("无匹配结果");
  // Stable, so applications with equal scores keep the order in which their files were gathered.
  std::stable_sort(entries.begin(), entries.end(), [](const AppEntry& a, const AppEntry& b) { return a.score > b.score; });
  Json out = Json::array();
  // The limit cuts after sorting, so the lowest totals are the ones left out; a limit of 0 gives
  // an empty array.
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) out.push_back(std::move(entries[i].json));
  return success_result(dump_pretty(out));
}

}  // namespace velkor::agent_tools::ui_maps
