#define VLOG_TARGET "velkor_browser::downloads"
#include "browser/download_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "browser/page_watch.hpp"
#include "text/unicode.hpp"
#include "utils/local_places.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Begun downloads remembered at most (a page that starts downloads in a loop must not grow this without end).
constexpr std::size_t kTrackedDownloads = 256;

bool trimmed_at_ends(char ch) { return ch == '.' || ch == ' ' || ch == '\t'; }

// Valid UTF-8 in, each hidden character replaced by "_".
std::string without_hidden_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (text::is_hidden_in_names(c)) {
      out += '_';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// The file the browser wrote and where it belongs, acted on; a failure is logged, the file left in place.
// Only a file the browser wrote as one of the folder's downloads is ours (its path, as the browser gives it,
// begins with the folder: a name that climbs out with ".." is one still). The browser's own session tells of
// every tab's downloads, and in the user's own browser the user's tabs save where that browser saves them.
void settle(const fs::path& dir, const fs::path& file) {
  if (!local_places::inside(file, dir.lexically_normal())) return;
  const auto to = download_destination(dir, file);
  if (!to) return;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  fs::rename(file, *to, ec);
  if (ec) {
    VLOG_WARN("[Browser] a download could not be moved to a safe name in the download folder: {}", ec.message());
    return;
  }
  VLOG_INFO("[Browser] download kept as {}", to->filename().string());
}

asio::awaitable<void> watch(std::weak_ptr<CdpConnection> weak, std::unique_ptr<CdpSubscription> events, fs::path dir) {
  std::map<std::string, std::string> suggested;  // by guid
  for (;;) {
    auto next = next_event(weak, *events);
    std::optional<CdpEvent> event = co_await std::move(next);
    if (!event) co_return;
    const Json& p = event->params;
    if (event->method == "Browser.downloadWillBegin") {
      if (suggested.size() >= kTrackedDownloads) suggested.erase(suggested.begin());
      suggested[event_text(p, "guid")] = event_text(p, "suggestedFilename");
    } else if (event->method == "Browser.downloadProgress") {
      const std::string state = event_text(p, "state");
      if (state == "inProgress") continue;
      const auto known = suggested.find(event_text(p, "guid"));
      std::string name;
      if (known != suggested.end()) {
        name = std::move(known->second);
        suggested.erase(known);
      }
      if (state != "completed") continue;
      // Newer browsers say where the file went; older ones put it in the folder under the suggested name.
      std::string written = event_text(p, "filePath");
      if (!written.empty()) {
        settle(dir, fs::path(written));
      } else if (!name.empty()) {
        settle(dir, dir / fs::path(name));
      }
    }
  }
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  std::string name = without_hidden_characters(sanitize_utf8(suggested));
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  for (char& ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) ch = '_';
  }
  std::size_t start = 0;
  while (start < name.size() && trimmed_at_ends(name[start])) ++start;
  name.erase(0, start);
  while (!name.empty() && trimmed_at_ends(name.back())) name.pop_back();
  if (name.size() > kDownloadNameBytes) {
    const auto dot = name.rfind('.');
    const std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    name = std::string(name.substr(0, floor_char_boundary(name, kDownloadNameBytes - ext.size()))) + ext;
    while (!name.empty() && trimmed_at_ends(name.back())) name.pop_back();
  }
  return name.empty() ? std::string("download") : name;
}

fs::path free_download_path(const fs::path& dir, std::string_view name) {
  const fs::path plain = dir / fs::path(std::string(name));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(plain, ec))) return plain;
  const fs::path as_path{std::string(name)};
  const std::string stem = as_path.stem().string();
  const std::string ext = as_path.extension().string();
  for (int n = 1;; ++n) {
    const fs::path candidate = dir / fmt::format("{} ({}){}", stem, n, ext);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

std::optional<fs::path> download_destination(const fs::path& dir, const fs::path& file) {
  const fs::path normal = file.lexically_normal();
  const std::string name = normal.filename().string();
  const std::string safe = safe_download_name(name);
  if (normal.parent_path() == dir.lexically_normal() && name == safe) return std::nullopt;
  return free_download_path(dir, safe);
}

void watch_downloads(const asio::any_io_executor& executor, const CdpPage& page, fs::path dir) {
  auto events = page.connection()->subscribe("", page.session_id());
  asio::co_spawn(executor, watch(page.connection(), std::move(events), std::move(dir)), asio::detached);
}

}  // namespace velkor::browser
