/*
 * Reads local files for display and opens files or their folders in the desktop's programs. Both
 * reads go through read_limited, which judges the path against the allowed places, opens the
 * resolved file and enforces the size limit; the callers then check for UTF-8 or encode as Base64.
 * Opening first asks runs_when_opened whether the file could run as a program, and without
 * confirmation such a file is answered with an error text instead of being started.
 */
#include "src/commands/file_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "text/image_data_url.hpp"
#include "utils/ascii.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::file_preview {

namespace fs = std::filesystem;

namespace {

// Extensions whose default program runs the file's contents.
constexpr std::string_view kRunnable[] = {"desktop", "sh",  "bash", "zsh", "ksh",     "csh", "fish", "command",
                                          "py",      "pyw", "pl",   "rb",  "php",     "lua", "tcl",  "jar",
                                          "exe",     "msi", "bat",  "cmd", "com",     "ps1", "vbs",  "appimage",
                                          "run",     "bin", "elf",  "out", "flatpakref",
                                          // Packages: the software installer they open in installs programs
                                          // that run with the user's rights, or as root.
                                          "deb", "rpm", "flatpak", "snap", "apk", "flatpakrepo"};

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The checks both reads share; the contents, at most `limit` bytes. The file opened is the resolved path
// that was judged, not followed again, so a link put in its place since is refused; a pipe or a device is
// not waited on.
std::expected<std::string, std::string> read_limited(std::string_view path, std::uint64_t limit,
                                                     const local_places::Places& places) {
  const std::string p(path);
  const auto place = local_places::readable_place(fs::path(p), places);
  if (!place) {
    const bool missing = place.error() == local_places::Refusal::Missing;
    return std::unexpected(render(missing ? TextCode::LocalFileMissing : TextCode::LocalFileNotReadableHere, {p}));
  }
  UniqueFd fd(::open(place->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Saved at once, because later calls may change errno. ENOENT here means the file vanished
    // after its place was judged.
    const int err = errno;
    return std::unexpected(err == ENOENT ? render(TextCode::LocalFileMissing, {p})
                                         : render(TextCode::LocalFileUnread, {os_text(err)}));
  }
  struct stat st{};
  // Asks about the open descriptor and not the path, so type and size belong to the very file that
  // is read. A folder can be opened read-only too and is turned away by the type check.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(render(TextCode::LocalFileInfoUnread, {os_text(errno)}));
  if (!S_ISREG(st.st_mode)) return std::unexpected(render(TextCode::LocalFileNotAFile, {p}));
  // The shift turns bytes into whole MiB for the message: 5,242,880 >> 20 is 5.
  const auto too_large = [limit] { return render(TextCode::LocalFileTooLargeInline, {std::to_string(limit >> 20)}); };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large());
  // One byte past the limit tells a file that grew since it was measured.
  std::string out(static_cast<std::size_t>(limit) + 1, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop runs until the end of the file or a
  // full buffer. A call interrupted by a signal is repeated.
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(render(TextCode::LocalFileUnread, {os_text(errno)}));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // A file of exactly `limit` bytes passes; only the extra byte being filled shows that there is
  // more.
  if (out.size() > limit) return std::unexpected(too_large());
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_file(std::string_view path, const local_places::Places& places) {
  auto bytes = read_limited(path, kMaxTextBytes, places);
  // An error from read_limited skips this check and is returned as it is.
  if (bytes && !is_valid_utf8(*bytes)) {
    return std::unexpected(render(TextCode::LocalFileUnread, {"stream did not contain valid UTF-8"}));
  }
  return bytes;
}

std::expected<std::string, std::string> read_file_base64(std::string_view path,
                                                        const local_places::Places& places) {
  // The limit applies to the file's own bytes; the encoded answer is about a third longer, four
  // characters for each three bytes.
  auto bytes = read_limited(path, kMaxBase64Bytes, places);
  if (!bytes) return bytes;
  return text::base64_encode(*bytes);
}

bool runs_when_opened(const fs::path& path) {
  struct stat st{};
  // Folders are ruled out first, since their execute bits mean permission to enter. stat follows
  // links, so a link is judged by its target.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  const std::string dotted = path.extension().string();
  if (dotted.size() > 1) {
    // The comparison ignores case: "Setup.EXE" gives ".EXE", then "exe", which is in the list.
    const std::string ext = ascii::lower(std::string_view(dotted).substr(1));
    for (const auto r : kRunnable) {
      if (ext == r) return true;
    }
  }
  // Last, a script is recognised by its "#!" start even without an execute bit or a known
  // extension. A file shorter than two bytes fails the read and counts as not runnable.
  char head[2] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

std::expected<void, std::string> open_path(DesktopOpener& opener, std::string_view path, bool confirmed) {
  const std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(render(TextCode::LocalFileOpenMissing, {p}));
  // `confirmed` skips only this question; a missing path is refused either way.
  if (!confirmed && runs_when_opened(p)) return std::unexpected(render(TextCode::LocalFileNeedsConfirmation, {p}));
  if (auto started = opener.open(p); !started) {
    return std::unexpected(render(TextCode::LocalFileOpenFailed, {started.error().to_string()}));
  }
  return {};
}

std::expected<void, std::string> reveal_path(DesktopOpener& opener, std::string_view path) {
  const std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(render(TextCode::LocalFileRevealMissing, {p}));
  // Trailing slashes must go first, because the parent of "/a/b/" is "/a/b" itself, while that of
  // "/a/b" is "/a". The size check keeps "/" from becoming empty.
  std::string_view trimmed = p;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const fs::path target{std::string(trimmed)};
  // The root has no folder above it to show, so this succeeds without opening anything.
  if (target == target.root_path()) return {};
  // A bare name lies in the working directory.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (auto started = opener.open(parent.string()); !started) {
    return std::unexpected(render(TextCode::LocalFileRevealFailed, {started.error().to_string()}));
  }
  return {};
}

}  // namespace velkor::shell::file_preview
