#pragma once
// Per-application UI maps: <plugin root>/ui-maps/<category>/<application>.json with the screens'
// regions and anchors and the operation experiences, and the tools that save and search them
// (ui_maps_save_screen, ui_maps_save_experience, ui_maps_search).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tool_def.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::agent_tools::ui_maps {

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
struct Anchor {
  std::string type, value;
  std::int32_t rel_x = 0, rel_y = 0;
  bool operator==(const Anchor&) const = default;
};
struct Element {
  std::string name, type;
  std::int32_t rel_x = 0, rel_y = 0;
  std::optional<std::string> activation;
  bool operator==(const Element&) const = default;
};
struct Region {
  std::string name;
  Rect rect;
  std::string description;
  std::optional<Anchor> anchor;
  std::vector<Element> elements;
  bool operator==(const Region&) const = default;
};
struct ScreenInfo {
  std::vector<Region> regions;
  std::vector<Anchor> anchors;
  std::string updated_at;
  bool operator==(const ScreenInfo&) const = default;
};
struct Experience {
  std::string id, name;
  std::vector<std::string> keywords, tool_chain;
  std::string summary, screen_ref, workflow_id;
  bool operator==(const Experience&) const = default;
};
struct UiMapsFile {
  std::string app_name, app_category, updated_at;
  std::vector<std::pair<std::string, ScreenInfo>> screens;  // by name, in file order
  std::vector<Experience> experiences;
  bool operator==(const UiMapsFile&) const = default;
};

Json to_json(const UiMapsFile& file);
[[nodiscard]] Result<UiMapsFile> map_from_json(const Json& json);
[[nodiscard]] Result<Region> region_from_json(const Json& json);
[[nodiscard]] Result<Anchor> anchor_from_json(const Json& json);
[[nodiscard]] Result<Experience> experience_from_json(const Json& json);
// Reads one map file's text (a member of a record given twice is refused too; a screen named twice is not,
// the later entry counts).
[[nodiscard]] Result<UiMapsFile> parse_ui_map(std::string_view text);

// The shapes of search answers.
Json region_to_json(const Region& region);
Json element_to_json(const Element& element);

// `ui-maps` in the plugin root, where the bundled maps are seeded.
std::filesystem::path ui_maps_dir(const std::filesystem::path& plugin_root);
// <root>/<category>/<application>.json: the category as given, one folder level (nothing when it holds a
// separator or a NUL or is "." or ".."), the application's nine characters | < > " / ? \ * : made "_".
std::optional<std::filesystem::path> file_path(const std::filesystem::path& root, std::string_view category,
                                               std::string_view app_name);
// The map files below `dir`: files directly in it always; folders entered depth-first, those directly
// below only when their lower-cased name equals the lower-cased category (all when it is empty). Folder
// links are followed once.
void collect_json_files(const std::filesystem::path& dir, std::string_view category, std::vector<std::filesystem::path>& found);

struct UiMapServices {
  std::function<std::filesystem::path()> plugin_root;
  const Clock* clock = &system_clock();
};

tools::ToolOutcome save_screen(const UiMapServices& services, const Json& arguments);
tools::ToolOutcome save_experience(const UiMapServices& services, const Json& arguments);
tools::ToolOutcome search(const UiMapServices& services, const Json& arguments);

}  // namespace velkor::agent_tools::ui_maps
