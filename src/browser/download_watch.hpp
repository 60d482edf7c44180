#pragma once
// The names downloads are kept under. A page chooses the name it suggests (a `download` attribute, a
// Content-Disposition header), so a name is made safe before it names a file: one plain name inside the
// download folder, never a path, a hidden file or a name with control characters. A watcher on the session
// that set the download folder (the browser's own, told of the downloads of every tab) holds every finished
// download to that rule.

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "browser/cdp_connection.hpp"

namespace velkor::browser {

// The longest name kept, in bytes (a file system's usual limit is 255).
inline constexpr std::size_t kDownloadNameBytes = 200;

// `suggested` as a name to keep: its last path component, control characters (C0 and C1) and the invisible
// format characters that reorder or hide text (bidi controls, zero-width characters) as "_", no leading dots or
// white space, no trailing dots or white space, valid UTF-8, at most kDownloadNameBytes (the extension
// kept); "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// A path in `dir` that no file holds yet: `name`, else "stem (1).ext", "stem (2).ext", …
std::filesystem::path free_download_path(const std::filesystem::path& dir, std::string_view name);

// Where a finished download belongs: none when `file` is already a file of `dir` under a safe name, else
// the free path in `dir` for the safe form of its name.
std::optional<std::filesystem::path> download_destination(const std::filesystem::path& dir,
                                                          const std::filesystem::path& file);

// Reads the download events of the session of `page` (the session that set the download folder gets them;
// an empty session id is the browser's own)
// and moves each finished download that is not a file of `dir` under a safe name to its destination. Ends
// with the connection.
void watch_downloads(const boost::asio::any_io_executor& executor, const CdpPage& page, std::filesystem::path dir);

}  // namespace velkor::browser
