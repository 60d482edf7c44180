#pragma once
// The `asset` scheme: pages show local files (a capture, a chosen background picture) by absolute path,
// as asset://localhost/<percent-encoded path>, but only inside a fixed set of folders. A file outside them,
// below a hidden folder of theirs, or reached through a link that leaves them is refused.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/window/app_protocol.hpp"
#include "utils/error.hpp"

namespace velkor::shell::window {

inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::uintmax_t kMaxAssetBytes = 64ull * 1024 * 1024;

struct AssetScope {
  // Each allowed folder by its absolute path; everything below one is allowed. A folder is followed to
  // where it really is at each request, so one made after start-up (the generation tools' output folder,
  // made with their first picture) is allowed from then on, and one that does not exist allows nothing.
  std::vector<std::filesystem::path> roots;

  // The application's data folders (the generated files and runtime data of the user's data folder, and the
  // folders older versions used), the program's .velkor folders and the temporary folder; a folder that
  // cannot be resolved is left out.
  static AssetScope for_application();
};

// Why a request names no file that may be served: there is none (404), or the request may not have it
// (403); the error says which and why.
struct AssetRefusal {
  bool missing = false;
  VelkorError error;
};

// The file a request names, once it is known to lie inside the scope: canonical, a regular file, no
// component below its root beginning with a dot. A refusal that says why otherwise.
[[nodiscard]] std::expected<std::filesystem::path, AssetRefusal> resolve_asset(const AssetScope& scope, std::string_view uri);

// The answer for an asset request: the file's bytes with a type by its extension, or 403/404.
AppResponse serve_asset_request(const AssetScope& scope, std::string_view uri);

}  // namespace velkor::shell::window
