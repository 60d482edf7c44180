#include "src/commands/user_assets.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "src/commands/exclusive_file.hpp"
#include "utils/ascii.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::user_assets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAccepted[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
constexpr std::size_t kHashChunk = 65'536;
constexpr int kNumberedNames = 999;

std::string accepted_list() {
  std::string out;
  for (const auto ext : kAccepted) {
    if (!out.empty()) out += " / ";
    out += '.';
    out += ext;
  }
  return out;
}

std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Copies `source` into the open, freshly created `out`.
std::expected<void, std::string> copy_into(const fs::path& source, int out) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::unexpected(io_text(std::error_code(errno, std::generic_category())));
  std::vector<char> buffer(kHashChunk);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (auto written = write_all(out, std::string_view(buffer.data(), n)); !written) {
      return std::unexpected(written.error());
    }
  }
  if (in.bad()) return std::unexpected(std::string("read error"));
  return {};
}

}  // namespace

fs::path user_image_dir() { return velkor_data_dir() / "images"; }

std::expected<Digest, std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_text(std::error_code(errno, std::generic_category())));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(kHashChunk);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), n);
  }
  if (in.bad()) return std::unexpected(std::string("read error"));
  Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

std::optional<fs::path> find_identical(const fs::path& dir, const fs::path& source, std::uint64_t size) {
  const auto wanted = sha256_file(source);
  if (!wanted) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code entry_ec;
    const fs::path candidate = it->path();
    if (!fs::is_regular_file(candidate, entry_ec) || fs::file_size(candidate, entry_ec) != size || entry_ec) continue;
    const auto digest = sha256_file(candidate);
    if (digest && *digest == *wanted) return candidate;
  }
  return std::nullopt;
}

std::string sanitize_stem(const fs::path& source) {
  std::string stem = source.stem().string();
  if (!source.has_stem() || !is_valid_utf8(stem)) return "image";
  std::erase_if(stem, [](char c) { return std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos; });
  std::string_view s = trim_white_space(stem);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = trim_white_space(s);
  return s.empty() ? "image" : std::string(s);
}

std::expected<std::string, std::string> save_user_image(std::string_view source_path, const fs::path& dir) {
  const fs::path source{std::string(source_path)};
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return std::unexpected(render(TextCode::ImageFileMissing, {source_path}));
  const std::string dotted = source.extension().string();
  if (dotted.size() < 2 || !is_valid_utf8(dotted)) return std::unexpected(render(TextCode::ImageNoExtension));
  const std::string ext = ascii::lower(std::string_view(dotted).substr(1));
  if (std::find(std::begin(kAccepted), std::end(kAccepted), ext) == std::end(kAccepted)) {
    return std::unexpected(render(TextCode::ImageFormatUnsupported, {ext, accepted_list()}));
  }
  const auto size = fs::file_size(source, ec);
  if (ec) return std::unexpected(render(TextCode::LocalFileInfoUnread, {io_text(ec)}));
  if (size > kMaxImageBytes) {
    const std::string megabytes = fmt::format("{:.1f}", static_cast<double>(size) / 1'048'576.0);
    return std::unexpected(render(TextCode::ImageTooLarge, {megabytes, std::to_string(kMaxImageBytes >> 20)}));
  }
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(render(TextCode::ImageFolderNotMade, {io_text(ec)}));
  if (auto same = find_identical(dir, source, size)) return sanitize_utf8(same->string());

  // Free names are taken by creating the file (never by testing first), so two imports at once, or a
  // file that appeared since, are never written over.
  const std::string stem = sanitize_stem(source);
  std::vector<std::string> names = {stem + "." + ext};
  for (int n = 1; n <= kNumberedNames; ++n) names.push_back(fmt::format("{}-{}.{}", stem, n, ext));
  auto created = create_exclusive(dir, names, [&stem, &ext](std::uint64_t attempt) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("{}-{}.{}", stem, std::max<std::int64_t>(ns, 0) + static_cast<std::int64_t>(attempt), ext);
  });
  if (!created) return std::unexpected(render(TextCode::ImageNotCopied, {created.error()}));
  if (auto copied = copy_into(source, created->fd.get()); !copied) {
    created->fd.reset();
    fs::remove(created->path, ec);
    return std::unexpected(render(TextCode::ImageNotCopied, {copied.error()}));
  }
  return sanitize_utf8(created->path.string());
}

}  // namespace velkor::shell::user_assets
