/*
 * Turns an asset URI into the bytes of a local file, or into a refusal with 403 or 404.
 * resolve_asset decodes the path, follows it to the real file and compares that with the scope's
 * roots, each resolved anew for the request; serve_asset_request then reads the file and picks a
 * type by its extension. Nothing is remembered between requests, and reading starts only after the
 * checks have passed.
 */
#include "src/window/asset_scope.hpp"

#include <fstream>
#include <system_error>

#include "src/window/app_commands.hpp"
#include "utils/paths.hpp"

namespace velkor::shell::window {
namespace fs = std::filesystem;
namespace {

// `missing` picks the status later: serve_asset_request answers 404 when it is set and 403
// otherwise.
std::unexpected<AssetRefusal> refused(std::string why, bool missing = false) {
  return std::unexpected(AssetRefusal{.missing = missing, .error = VelkorError(DesktopError{"asset: " + std::move(why)})});
}

void add_root(std::vector<fs::path>& roots, const std::optional<fs::path>& dir) {
  if (!dir || !dir->is_absolute()) return;
  roots.push_back(*dir);
}

// Where the folder really is now; nothing while it is not a folder.
std::optional<fs::path> real_folder(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical;
}

// Whether `path` lies below `root` with no hidden component between them.
bool inside(const fs::path& root, const fs::path& path) {
  // Components are compared, not characters: with root /a/b the path /a/bc/x.png differs at "bc"
  // and is outside. Only the part below the root is searched for leading dots, so a root such as
  // /home/u/.velkor works while /home/u/.velkor/.x/a.png is refused.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  if (p == path.end()) return false;  // the root itself is a folder, not a file
  for (; p != path.end(); ++p) {
    if (p->native().starts_with('.')) return false;
  }
  return true;
}

std::string_view mime_of(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".bmp", "image/bmp"},  {".ico", "image/x-icon"}, {".svg", "image/svg+xml"},
      {".mp4", "video/mp4"},   {".webm", "video/webm"}, {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},   {".pdf", "application/pdf"}, {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, m] : kTypes) {
    if (ext == e) return m;
  }
  return "application/octet-stream";
}

}  // namespace

AssetScope AssetScope::for_application() {
  AssetScope scope;
  const auto data = os_data_dir();
  if (data) {
    add_root(scope.roots, *data / std::string(kAppIdentifier));
    add_root(scope.roots, *data / "velkor" / "generated");
    add_root(scope.roots, *data / "velkor" / "runtime");
    add_root(scope.roots, *data / ".velkor");
  }
  add_root(scope.roots, home_dir() / ".velkor");
  std::error_code ec;
  // On failure this overload returns an empty path, which is not absolute, so add_root drops it.
  add_root(scope.roots, fs::temp_directory_path(ec));
  return scope;
}

std::expected<fs::path, AssetRefusal> resolve_asset(const AssetScope& scope, std::string_view uri) {
  constexpr std::string_view kPrefix = "asset://localhost/";
  if (!uri.starts_with(kPrefix)) return refused("only asset://localhost/<path> is served");
  // The prefix takes the slash after the host, so what remains is %2Fhome%2Fu%2Fa.png, which
  // decodes to /home/u/a.png. An empty path comes back as /index.html, hence the test below.
  const auto decoded = normalise_request_path(uri.substr(kPrefix.size()));
  if (!decoded || *decoded == "/index.html") return refused("the path is not a file path");
  if (decoded->find('\0') != std::string::npos) return refused("the path holds a NUL byte");
  const fs::path asked(*decoded);
  if (!asked.is_absolute()) return refused("the path must be absolute");
  std::error_code ec;
  // Links are followed before the check, so one inside the scope cannot point outside it.
  const fs::path real = fs::canonical(asked, ec);
  if (ec) return refused("no such file", true);
  bool allowed = false;
  for (const auto& root : scope.roots) {
    if (allowed) break;
    const auto folder = real_folder(root);
    allowed = folder && inside(*folder, real);
  }
  if (!allowed) return refused("the file lies outside the folders pages may show");
  if (!fs::is_regular_file(real, ec)) return refused("not a regular file");
  return real;
}

AppResponse serve_asset_request(const AssetScope& scope, std::string_view uri) {
  auto path = resolve_asset(scope, uri);
  if (!path) {
    return {path.error().missing ? 404 : 403, "text/plain; charset=utf-8", path.error().error.to_string(), std::nullopt};
  }
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  // Checked before the buffer is made, so a body takes at most 64 MiB; a file of exactly that size
  // passes.
  if (ec || size > kMaxAssetBytes) return {403, "text/plain; charset=utf-8", "asset: the file is too large", std::nullopt};
  std::ifstream in(*path, std::ios::binary);
  std::string body(static_cast<std::size_t>(size), '\0');
  // A file that became shorter since its size was taken fails this read and gives 404; an empty
  // file reads zero bytes and gives 200 with an empty body.
  if (!in.read(body.data(), static_cast<std::streamsize>(size))) {
    return {404, "text/plain; charset=utf-8", "asset: the file cannot be read", std::nullopt};
  }
  return {200, std::string(mime_of(*path)), std::move(body), std::nullopt};
}

}  // namespace velkor::shell::window
