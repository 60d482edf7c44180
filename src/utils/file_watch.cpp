#include "utils/file_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace velkor {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                        IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Links followed from one file, so a loop of links ends.
constexpr int kLinkDepth = 8;

std::string watch_errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

bool watched_is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The folder to watch for `file` and the name in it that leads to the file (the file's own name, or the
// first missing folder on its way).
std::pair<fs::path, std::string> watch_point_of(const fs::path& file) {
  fs::path child = file.filename();
  fs::path folder = file.parent_path();
  while (!folder.empty() && !watched_is_folder(folder) && folder != folder.root_path()) {
    child = folder.filename();
    folder = folder.parent_path();
  }
  if (folder.empty()) folder = ".";
  return {folder, child.string()};
}

void add_watch_points_of(const fs::path& file, std::map<fs::path, std::set<std::string>>& points) {
  std::error_code absolute_error;
  fs::path at = file.is_absolute() ? file : fs::absolute(file, absolute_error);
  if (absolute_error) at = file;
  for (int depth = 0; depth < kLinkDepth; ++depth) {
    auto [folder, name] = watch_point_of(at);
    points[folder].insert(name);
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return;
    auto target = fs::read_symlink(at, ec);
    if (ec) return;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

}  // namespace

struct FileWatch::Impl {
  int inotify = -1;
  int stop_event = -1;
  // Watch descriptor -> the names in its folder that matter. A descriptor no longer here was dropped by
  // watch(): what it still reports (its removal) is not a change.
  std::map<int, std::set<std::string>> watched;

  ~Impl() {
    if (inotify >= 0) ::close(inotify);
    if (stop_event >= 0) ::close(stop_event);
  }

  bool stopped() const {
    pollfd p{.fd = stop_event, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Reads what the queue holds; true when one of the events is a change of a watched file.
  bool drain() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool changed = false;
    for (;;) {
      const ssize_t got = ::read(inotify, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return changed;  // EAGAIN: the queue is empty
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof(inotify_event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          changed = true;  // events were lost: anything may have changed
          continue;
        }
        const auto it = watched.find(event.wd);
        if (it == watched.end()) continue;
        // The folder itself went (removed, renamed, unmounted): the files in it changed with it.
        if (event.len == 0 || (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
          changed = true;
          continue;
        }
        if (it->second.contains(std::string(name, ::strnlen(name, event.len)))) changed = true;
      }
    }
  }
};

FileWatch::FileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatch::~FileWatch() = default;

Result<std::unique_ptr<FileWatch>> FileWatch::open() {
  auto impl = std::make_unique<Impl>();
  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify < 0) return fail(VelkorError::io(fmt::format("file watch: inotify_init1: {}", watch_errno_text(errno))));
  impl->stop_event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->stop_event < 0) return fail(VelkorError::io(fmt::format("file watch: eventfd: {}", watch_errno_text(errno))));
  return std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
}

Status FileWatch::watch(const std::vector<fs::path>& files) {
  std::map<fs::path, std::set<std::string>> points;
  for (const auto& file : files) {
    if (!file.empty()) add_watch_points_of(file, points);
  }
  std::map<int, std::set<std::string>> next;
  std::optional<VelkorError> failed;
  for (const auto& [folder, names] : points) {
    const int wd = ::inotify_add_watch(impl_->inotify, folder.c_str(), kFolderEvents);
    if (wd < 0) {
      if (!failed) failed = VelkorError::io(fmt::format("file watch: {}: {}", folder.string(), watch_errno_text(errno)));
      continue;
    }
    // Two paths of one folder (a link to it) share its descriptor.
    next[wd].insert(names.begin(), names.end());
  }
  for (const auto& [wd, names] : impl_->watched) {
    if (!next.contains(wd)) (void)::inotify_rm_watch(impl_->inotify, wd);
  }
  impl_->watched = std::move(next);
  if (failed) return fail(std::move(*failed));
  return {};
}

FileWatch::Wake FileWatch::wait(std::optional<std::chrono::milliseconds> bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = bound ? std::optional(Clock::now() + *bound) : std::nullopt;
  for (;;) {
    if (impl_->stopped()) return Wake::Stopped;
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
    }
    pollfd fds[2] = {{.fd = impl_->stop_event, .events = POLLIN, .revents = 0},
                     {.fd = impl_->inotify, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return Wake::Stopped;
    if (ready > 0 && fds[1].revents != 0 && impl_->drain()) return Wake::Changed;
    if (ready < 0) return Wake::Failed;
    if (deadline && Clock::now() >= *deadline) return Wake::TimedOut;
  }
}

void FileWatch::stop() {
  const std::uint64_t one = 1;
  while (::write(impl_->stop_event, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace velkor
