#pragma once
// The commands over local files: the preview grant, the inline reads, opening and revealing, web links,
// user pictures and dropped files.

#include <memory>

#include "core/command_registry.hpp"
#include "src/commands/desktop_opener.hpp"
#include "src/preview_protocol.hpp"
#include "utils/local_places.hpp"

namespace velkor::shell::local_files {

struct LocalFileDeps {
  std::shared_ptr<preview::PreviewGrants> grants;
  std::shared_ptr<DesktopOpener> opener;
  // Where the inline reads may read (the home and the program's own folders).
  local_places::Places places;
  // The program's data folder, where dropped files are kept.
  std::filesystem::path data_dir;
};

void register_local_file_commands(CommandRegistry& registry, LocalFileDeps deps);

}  // namespace velkor::shell::local_files
