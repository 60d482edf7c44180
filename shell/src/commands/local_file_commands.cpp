#include "src/commands/local_file_commands.hpp"

#include "app/toolbar/toolbar_fields.hpp"
#include "src/commands/dropped_files.hpp"
#include "src/commands/external.hpp"
#include "src/commands/file_preview.hpp"
#include "src/commands/user_assets.hpp"

namespace velkor::shell::local_files {
using namespace velkor::app;

namespace {

struct PathArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &PathArgs::path)};
};
struct OpenPathArgs {
  std::string path;
  std::optional<bool> confirmed;
  static constexpr auto kArgs =
      std::tuple{command_arg("path", &OpenPathArgs::path), command_arg("confirmed", &OpenPathArgs::confirmed)};
};
struct UrlArgs {
  std::string url;
  static constexpr auto kArgs = std::tuple{command_arg("url", &UrlArgs::url)};
};
struct SourcePathArgs {
  std::string sourcePath;
  static constexpr auto kArgs = std::tuple{command_arg("sourcePath", &SourcePathArgs::sourcePath)};
};
struct DroppedFileArgs {
  std::string fileName;
  std::string base64Data;
  static constexpr auto kArgs = std::tuple{command_arg("fileName", &DroppedFileArgs::fileName),
                                           command_arg("base64Data", &DroppedFileArgs::base64Data)};
};

// A dropped file as save_dropped_file answers it.
struct DroppedFileAnswer : toolbar_answers::DroppedFile {
  static constexpr std::string_view kCommandTypeName = "DroppedFile";
};
void to_json(Json& j, const DroppedFileAnswer& file) {
  j = records::write_record<toolbar_answers::fields::kDroppedFileRec>(file);
}

}  // namespace

void register_local_file_commands(CommandRegistry& registry, LocalFileDeps deps) {
  auto grants = deps.grants;
  auto opener = deps.opener;
  registry.add_typed<PathArgs>("preview_grant", [grants](PathArgs a) { return grants->grant(a.path); });
  auto places = std::make_shared<const local_places::Places>(std::move(deps.places));
  registry.add_typed<PathArgs>("read_file", [places](PathArgs a) { return file_preview::read_file(a.path, *places); });
  registry.add_typed<PathArgs>("read_file_base64",
                               [places](PathArgs a) { return file_preview::read_file_base64(a.path, *places); });
  registry.add_typed<OpenPathArgs>("open_path", [opener](OpenPathArgs a) {
    return file_preview::open_path(*opener, a.path, a.confirmed.value_or(false));
  });
  registry.add_typed<PathArgs>("reveal_path",
                               [opener](PathArgs a) { return file_preview::reveal_path(*opener, a.path); });
  registry.add_typed<UrlArgs>("open_external", [opener](UrlArgs a) { return external::open_external(*opener, a.url); });
  registry.add_typed<SourcePathArgs>("save_user_image", [](SourcePathArgs a) {
    return user_assets::save_user_image(a.sourcePath, user_assets::user_image_dir());
  });
  registry.add_typed<DroppedFileArgs>("save_dropped_file",
                                      [data = deps.data_dir](DroppedFileArgs a) -> std::expected<DroppedFileAnswer, std::string> {
    auto saved = dropped_files::save_dropped_file(a.fileName, a.base64Data, dropped_files::dropped_dir(data));
    if (!saved) return std::unexpected(std::move(saved.error()));
    return DroppedFileAnswer{{std::move(saved->path), std::move(saved->name)}};
  });
}

}  // namespace velkor::shell::local_files
