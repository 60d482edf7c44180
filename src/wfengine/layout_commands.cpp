/*
 * Reads and writes the canvas layout kept as a JSON file in each workflow's folder, through two
 * registered commands. Both commands and the removal get their path from canvas_layout_path, which
 * refuses an invalid id before the disk is touched. Reading answers null when there is nothing
 * usable, while writing reports why it failed.
 */
#include "wfengine/layout_commands.hpp"

#include <fmt/format.h>

#include <system_error>
#include <tuple>
#include <utility>

#include "core/bounded_json.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {

namespace fs = std::filesystem;

namespace {

struct LayoutGetArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &LayoutGetArgs::id)};
};
struct LayoutSaveArgs {
  std::string id;
  Json layout;  // null is a layout like any other
  static constexpr auto kArgs =
      std::tuple{command_arg("id", &LayoutSaveArgs::id), command_arg("layout", &LayoutSaveArgs::layout)};
};

Json read_layout(const fs::path& root, const std::optional<fs::path>& earlier_root, const std::string& id) {
  auto path = canvas_layout_path(root, id);
  // Null stands for an invalid id, a missing or unreadable file and broken JSON alike, and a
  // stored null looks the same to the caller.
  if (!path) return nullptr;
  std::error_code ec;
  if (earlier_root && !fs::exists(*path, ec)) {
    // The earlier root counts only while the current one has no file. Saves go to the current
    // root, so the first save hides the earlier layout from then on.
    if (auto earlier = canvas_layout_path(*earlier_root, id); earlier && fs::exists(*earlier, ec)) path = earlier;
  }
  auto text = read_regular_text_file(*path);
  if (!text) return nullptr;
  auto parsed = parse_json(*text);
  if (!parsed) {
    VLOG_WARN("[wf_layout_get] Corrupt layout sidecar for {}: {}", id, parsed.error().detail());
    return nullptr;
  }
  return std::move(*parsed);
}

std::expected<void, std::string> write_layout(const fs::path& root, const std::string& id, const Json& layout) {
  auto path = canvas_layout_path(root, id);
  if (!path) return std::unexpected(fmt::format("invalid workflow id '{}': it must be one path component", id));
  std::error_code ec;
  create_data_dirs(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::string text;
  try {
    // dump can throw, for instance on a string that is not valid UTF-8; the message becomes the
    // command's error and the file on disk stays as it was.
    text = layout.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A fresh temporary name per save: two saves of one workflow never write into the same file.
  if (Status written = write_file_atomic(*path, text); !written) return std::unexpected(written.error().to_string());
  return {};
}

}  // namespace

std::optional<fs::path> canvas_layout_path(const fs::path& workflows_root, std::string_view id) {
  // The id becomes a folder name, so the check has to come before the join: with root "wf" and id
  // "daily" the result is wf/daily/canvas.layout.json.
  if (!workflow::is_valid_workflow_id(id)) return std::nullopt;
  return workflows_root / std::string(id) / "canvas.layout.json";
}

Status remove_canvas_layout(const fs::path& workflows_root, std::string_view id) {
  const auto path = canvas_layout_path(workflows_root, id);
  if (!path) return {};
  std::error_code ec;
  // A file that is not there sets no error code, so removing twice succeeds; the workflow's folder
  // stays.
  fs::remove(*path, ec);
  if (ec) return fail(VelkorError::io(ec));
  return {};
}

void register_layout_commands(CommandRegistry& registry, fs::path workflows_root, std::optional<fs::path> earlier_root) {
  registry.add_typed<LayoutGetArgs>("wf_layout_get", [root = workflows_root, earlier_root](LayoutGetArgs a) {
    return read_layout(root, earlier_root, a.id);
  });
  registry.add_typed<LayoutSaveArgs>("wf_layout_save", [root = workflows_root](LayoutSaveArgs a) {
    return write_layout(root, a.id, a.layout);
  });
}

}  // namespace velkor::wfengine
