#pragma once
// The `preview` scheme: a local file served to a frame or a media element of the main window, HTML pages
// with the annotation overlay put before their last </body>.
//
// A file is served only from a folder the page was granted first: opening a preview grants that file's
// folder under a random token, and the address carries the token as its first segment
// (preview://localhost/<token>/%2Fhome/u/site/index.html). A page is thus able to load its own folder's
// styles, scripts and pictures and nothing else: no path outside that folder once links are resolved, and
// nothing in a hidden folder of the home (~/.ssh, ~/.config), whatever the folder granted.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/local_places.hpp"
#include "utils/locked.hpp"

namespace velkor::shell::preview {

inline constexpr std::string_view kScheme = "preview";
// The largest file served (64 MiB); one byte more is refused with 413.
inline constexpr std::uint64_t kMaxPreviewBytes = 67'108'864;
// The most folders granted at once; the oldest grant goes first.
inline constexpr std::size_t kMaxGrants = 256;

struct PreviewResponse {
  int status = 200;
  // In the order they are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A fresh random token (hex text).
using TokenSource = std::function<std::string()>;
std::string random_token();

// The folders the pages were granted, by token. Safe to use from any thread.
class PreviewGrants {
 public:
  // The home judges which of its folders are hidden; the program's own folders (`places.program_folders`:
  // the data folder, captures, generated media) are previewed even where they lie in a hidden one.
  explicit PreviewGrants(local_places::Places places, TokenSource tokens = random_token);
  explicit PreviewGrants(std::filesystem::path home, TokenSource tokens = random_token)
      : PreviewGrants(local_places::Places{.home = std::move(home), .program_folders = {}}, std::move(tokens)) {}

  // Grants the folder of `file_path` (absolute, or relative to the working directory) and answers the
  // file's preview address. The same folder keeps its token. Refused, with a text for the user, for an
  // empty path, a file of the root folder (the whole disk would be granted) and a folder inside a hidden
  // folder of the home.
  [[nodiscard]] std::expected<std::string, std::string> grant(std::string_view file_path);
  // The folder granted under `token` (resolved, links followed).
  std::optional<std::filesystem::path> folder(std::string_view token) const;
  const std::filesystem::path& home() const { return home_; }
  // Whether a resolved path may be read from its granted folder: it lies in one of the program's folders,
  // or neither in a hidden folder of the home nor in a system tree.
  bool readable(const std::filesystem::path& resolved) const;

 private:
  struct Table {
    std::map<std::string, std::filesystem::path, std::less<>> by_token;
    std::vector<std::string> order;  // tokens, oldest first
  };
  std::filesystem::path home_;
  std::vector<std::filesystem::path> program_folders_;
  TokenSource tokens_;
  mutable Locked<Table> table_;
};

// The address of `path` under `token`: the path's first slash written as %2F, its further slashes literal
// (so relative references of a page resolve inside its folder) and every other byte outside the
// unreserved set percent-encoded.
std::string preview_address(std::string_view token, std::string_view path);

// Percent-decoding as the scheme reads its paths: a `%` followed by two hexadecimal digits becomes that
// byte; every other byte, a lone `%` included, stays as it is; decoded bytes are not decoded again.
std::string percent_decode(std::string_view text);

// The content type for a file name by its extension (ASCII case ignored); application/octet-stream for
// anything unknown, no extension, or an extension that is not UTF-8.
std::string_view content_type_for(std::string_view file_name);

// Whether a resolved path lies in a hidden folder of the home (or is a hidden entry of it): any part of
// the path below `home` that begins with a full stop.
bool in_hidden_home_entry(const std::filesystem::path& resolved, const std::filesystem::path& home);

// A plain-text error answer.
PreviewResponse error_response(int status, std::string_view message);

// The page with the overlay script block put just before its last </body> (any letter case), or at its
// end when it has none.
std::string inject_annotation_overlay(std::string_view body);

// The whole answer for one request path (as the web view hands it over, escapes not decoded, a query
// possibly attached). Never fails: every problem is an error answer. No part of a file is served alone:
// every success carries the whole file.
PreviewResponse serve(const PreviewGrants& grants, std::string_view raw_path);

}  // namespace velkor::shell::preview
