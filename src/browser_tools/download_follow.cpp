#include "browser_tools/download_follow.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "browser/cdp_connection.hpp"
#include "browser/client.hpp"
#include "browser/download_watch.hpp"

namespace velkor::browser_tools {

namespace {

using namespace std::chrono_literals;

std::string event_member(const Json& params, const char* key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_begin(const std::string& method) {
  return method == "Page.downloadWillBegin" || method == "Browser.downloadWillBegin";
}

bool is_progress(const std::string& method) {
  return method == "Page.downloadProgress" || method == "Browser.downloadProgress";
}

bool is_running(const FollowedDownload& download) { return download.end == DownloadEnd::Running; }

}  // namespace

DownloadWatch::DownloadWatch(const browser::BrowserClient& c, browser::BrowserPage& page)
    : events_(page.cdp.connection()->subscribe_sessions("", {page.cdp.session_id(), std::string()})),
      client_(&c),
      page_(&page) {}
DownloadWatch::~DownloadWatch() = default;
DownloadWatch::DownloadWatch(DownloadWatch&&) noexcept = default;
DownloadWatch& DownloadWatch::operator=(DownloadWatch&&) noexcept = default;

void DownloadWatch::take(const browser::CdpEvent& event) {
  const bool begins = is_begin(event.method);
  if (!begins && !is_progress(event.method)) return;
  const std::string guid = event_member(event.params, "guid");
  const auto known = std::ranges::find(ids_, guid);
  // Both domains tell of one download, under its one id. The browser's own session tells of the downloads of
  // every tab: one begins here only as the page's session tells it.
  if (begins) {
    if (known != ids_.end() || event.session_id != page_->cdp.session_id()) return;
    const std::string name = event_member(event.params, "suggestedFilename");
    ids_.push_back(guid);
    downloads_.push_back({.name = name.empty() ? std::string("a file") : name, .end = DownloadEnd::Running});
    return;
  }
  if (known == ids_.end()) return;
  FollowedDownload& download = downloads_[static_cast<std::size_t>(known - ids_.begin())];
  if (download.end != DownloadEnd::Running) return;
  const std::string state = event_member(event.params, "state");
  // Where the browser's domain tells the end, with the file's path, it comes after the page's: that one waits.
  if (event.method == "Page.downloadProgress" && client_->download_events_told(*page_)) return;
  if (state == "canceled") download.end = DownloadEnd::NotSaved;
  if (state != "completed") return;
  download.end = DownloadEnd::Saved;
  // The browser's own domain tells where the file went.
  if (const std::string path = event_member(event.params, "filePath"); !path.empty()) download.file = path;
  // A count, which the browser may write as a number of either kind.
  if (const auto received = event.params.find("receivedBytes"); received != event.params.end() && received->is_number()) {
    const double count = received->get<double>();
    if (count >= 0 && count < 9.0e15) download.bytes = static_cast<std::uint64_t>(count);
  }
}

boost::asio::awaitable<void> DownloadWatch::read(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // What is queued is taken without a wait; the rest of `wait` only while no download has begun.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (begun() || left < 0ms) left = 0ms;
    auto next = events_->next(left);
    const std::optional<browser::CdpEvent> event = co_await std::move(next);
    if (!event) co_return;
    take(*event);
  }
}

boost::asio::awaitable<std::vector<FollowedDownload>> DownloadWatch::follow(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::ranges::any_of(downloads_, is_running)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto next = events_->next(left);
    const std::optional<browser::CdpEvent> event = co_await std::move(next);
    if (!event) break;
    take(*event);
  }
  co_return downloads_;
}

std::string download_told(const browser::BrowserClient& c, const FollowedDownload& download,
                          std::chrono::milliseconds bound) {
  // Where the set-up of the download folder was refused, the browser saves into its own default folder.
  const auto notice = c.download_notice();
  const std::string folder =
      notice ? fmt::format("the browser's default download folder ({})", *notice) : c.download_dir.string();
  switch (download.end) {
    case DownloadEnd::Saved:
      // A file the download watch has yet to move under a safe name is not named by a path it will leave.
      if (download.file && !browser::download_destination(c.download_dir, *download.file)) {
        return fmt::format("{}, saved as {} ({}see browser_list_downloads)", download.name, download.file->string(),
                           download.bytes ? fmt::format("{} bytes; ", *download.bytes) : std::string());
      }
      return fmt::format("{}, saved into {} (see browser_list_downloads)", download.name, folder);
    case DownloadEnd::NotSaved:
      return fmt::format("{}, but the browser did not save it (it refused, failed or cancelled the download; the "
                         "download folder is {})",
                         download.name, folder);
    case DownloadEnd::Running: break;
  }
  return fmt::format("{}, still in progress after {} s (into {}; see browser_list_downloads)", download.name,
                     std::chrono::duration_cast<std::chrono::seconds>(bound).count(), folder);
}

}  // namespace velkor::browser_tools
