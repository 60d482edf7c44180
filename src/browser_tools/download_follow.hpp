#pragma once
// What became of the downloads a browser action began: a navigation to an address that answers with a
// file, a click on a link to one, a page's script that saves a file. The browser tells of a download's
// begin and of its progress under one id, on the session of the page, and in its own domain (with the
// path of the saved file) on its own session, which set the download folder. The events are watched from
// before the action, so a download that begins and ends at once is not missed, and each download is
// followed to its end within a bound, so the answer says whether the file was saved, not only that it began.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::browser {
class BrowserClient;
struct BrowserPage;
class CdpSubscription;
struct CdpEvent;
}  // namespace velkor::browser

namespace velkor::browser_tools {

enum class DownloadEnd : std::uint8_t {
  Saved,     // the browser finished writing the file
  NotSaved,  // the browser refused, failed or cancelled it
  Running,   // no end was told within the bound
};

struct FollowedDownload {
  std::string name;  // as the page suggested it; "a file" when it suggested none
  DownloadEnd end = DownloadEnd::Running;
  // Where a saved file went and its size, where the browser told them.
  std::optional<std::filesystem::path> file;
  std::optional<std::uint64_t> bytes;
};

class DownloadWatch {
 public:
  // Subscribes to the events of the page and of the browser's own session: made before the action whose
  // downloads it tells. Where the browser's own session tells of the page's downloads, their ends are read
  // there, with the file's path, and not from the page's telling, which comes first.
  DownloadWatch(const browser::BrowserClient& c, browser::BrowserPage& page);
  ~DownloadWatch();
  DownloadWatch(DownloadWatch&&) noexcept;
  DownloadWatch& operator=(DownloadWatch&&) noexcept;

  // Takes in what the browser told so far; when no download has begun yet, waits up to `wait` for one.
  boost::asio::awaitable<void> read(std::chrono::milliseconds wait);
  // Whether a download has begun, of what was read.
  bool begun() const { return !downloads_.empty(); }
  // Each download begun so far, in the order they began, followed until it ended or `bound` passed.
  boost::asio::awaitable<std::vector<FollowedDownload>> follow(std::chrono::milliseconds bound);

 private:
  void take(const browser::CdpEvent& event);

  std::unique_ptr<browser::CdpSubscription> events_;
  // Both outlive the watch: the action it watches holds them.
  const browser::BrowserClient* client_;
  const browser::BrowserPage* page_;
  std::vector<std::string> ids_;
  std::vector<FollowedDownload> downloads_;
};

// How an answer tells a followed download, after "started a download: ": its name, then "saved as <path>
// (<size> bytes; see browser_list_downloads)", "but the browser did not save it (...)" or "still in progress
// after <bound> s (...)". A saved file whose path the browser did not tell, or that is yet to be moved to a
// safe name, is told as "saved into <folder>": the client's download folder, or the browser's default one
// where the browser refused that folder.
std::string download_told(const browser::BrowserClient& c, const FollowedDownload& download,
                          std::chrono::milliseconds bound);

}  // namespace velkor::browser_tools
