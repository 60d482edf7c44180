#include "chromium.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/socket_temp_dir.hpp"

namespace velkor::testing {

namespace {
constexpr std::string_view kAnnouncement = "DevTools listening on ";
}

struct HeadlessChromium::Impl {
  TempDir dir;
  std::filesystem::path profile = dir / "profile";
  // The browser's temporary folder: the test's own, or a short one of its own where the test's is too deep
  // for the browser's socket.
  std::optional<SocketTempDir> temp;
  std::atomic<bool> stop{false};
  std::optional<Child> child;
  std::thread reader;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::string url;
  bool ended = false;

  // Also reached when the constructor throws after the reader started: the browser goes and the reader is
  // joined, never left running on a destroyed object.
  ~Impl() {
    if (child) {
      (void)child->kill_group(SIGKILL);
      (void)child->wait_for(std::chrono::seconds(10));
    }
    stop = true;
    if (reader.joinable()) reader.join();
  }

  // Drains the error output to its end, so the browser never blocks on a full pipe.
  void read_stderr(UniqueFd fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      // A helper the browser started outside its group may hold the pipe open after the kill: the reader
      // looks at the stop flag between reads rather than wait for an end that may not come.
      pollfd pfd{fd.get(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 100);
      if (ready == 0) {
        if (stop) break;
        continue;
      }
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::lock_guard lock(mutex);
        if (url.empty()) {
          if (auto at = line.find(kAnnouncement); at != std::string::npos) {
            url = line.substr(at + kAnnouncement.size());
            while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
          }
        }
        lines.push_back(std::move(line));
        changed.notify_all();
      }
    }
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

namespace {

// Whether the browser (not its wrapper script) runs with `profile` on its command line.
bool profile_process_runs(const std::filesystem::path& profile) {
  const std::string needle = "--user-data-dir=" + profile.string();
  // /proc changes while it is read: every step uses the error-code form, so a process that ends under the
  // walk never fails the start-up; the caller looks again.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    // A process that ends while its command line is read fails the read (ESRCH): passed over.
    const auto read = read_file_bytes(entry.path() / "cmdline");
    if (!read) continue;
    const std::string& cmdline = *read;
    if (cmdline.find(needle + '\0') == std::string::npos || cmdline.find("--type=") != std::string::npos) continue;
    // Debian's wrapper script carries the same command line until it has exec'd the browser.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec).filename() == "chromium") return true;
  }
  return false;
}

}  // namespace

HeadlessChromium::HeadlessChromium(std::vector<std::string> extra_args, std::chrono::milliseconds startup_bound)
    : HeadlessChromium(ChromiumOptions{.extra_args = std::move(extra_args), .startup_bound = startup_bound}) {}

HeadlessChromium::HeadlessChromium(ChromiumOptions opts) : impl_(std::make_unique<Impl>()) {
  const auto startup_bound = opts.startup_bound;
  auto& extra_args = opts.extra_args;
  if (opts.profile) impl_->profile = *opts.profile;
  if (!std::filesystem::exists(kChromiumPath)) {
    throw std::runtime_error(std::string(kChromiumPath) + " is missing: install Debian's chromium (scripts/install-deps.sh)");
  }
  SpawnOptions options;
  options.program = kChromiumPath;
  options.args = {"--headless",
                  "--disable-gpu",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--disable-dev-shm-usage",
                  "--user-data-dir=" + impl_->profile.string()};
  if (opts.debugging_port) {
    options.args.emplace_back("--remote-debugging-address=127.0.0.1");
    options.args.emplace_back("--remote-debugging-port=0");
  }
  if (::geteuid() == 0) options.args.emplace_back("--no-sandbox");
  for (auto& a : extra_args) options.args.push_back(std::move(a));
  options.args.emplace_back("about:blank");
  options.out = Stdio::Null;
  options.err = Stdio::Pipe;
  // The browser keeps its single-instance socket in a folder of the temporary directory, which a killed
  // browser leaves behind: in the test's own folder (or a short one where that is too deep for a socket's
  // address) it goes with the test.
  auto temp = SocketTempDir::make(impl_->dir.path(), kChromiumSocketTail);
  if (!temp) throw std::runtime_error("no temporary folder for chromium: " + temp.error().to_string());
  impl_->temp.emplace(std::move(*temp));
  options.env["TMPDIR"] = impl_->temp->path().string();
  auto child = spawn(options);
  if (!child) throw std::runtime_error("cannot start chromium: " + child.error().to_string());
  impl_->child.emplace(std::move(*child));
  impl_->reader = std::thread([impl = impl_.get(), fd = impl_->child->take_stderr()]() mutable {
    impl->read_stderr(std::move(fd));
  });
  if (!opts.debugging_port) {
    const auto deadline = std::chrono::steady_clock::now() + startup_bound;
    while (!profile_process_runs(impl_->profile)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("chromium without a debugging port did not show up in /proc");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return;
  }
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, startup_bound, [&] { return !impl_->url.empty() || impl_->ended; }) ||
      impl_->url.empty()) {
    std::string tail;
    for (const auto& l : impl_->lines) tail += l + "\n";
    lock.unlock();
    throw std::runtime_error("chromium announced no DevTools address; its error output:\n" + tail);
  }
}

HeadlessChromium::~HeadlessChromium() = default;

const std::string& HeadlessChromium::ws_url() const { return impl_->url; }

std::uint16_t HeadlessChromium::port() const {
  const auto& u = impl_->url;
  if (u.empty()) return 0;
  const auto start = u.find("127.0.0.1:") + 10;
  return static_cast<std::uint16_t>(std::stoi(u.substr(start, u.find('/', start) - start)));
}

const std::filesystem::path& HeadlessChromium::profile_dir() const { return impl_->profile; }

pid_t HeadlessChromium::pid() const { return impl_->child->pid(); }

void HeadlessChromium::kill9() {
  (void)impl_->child->kill_group(SIGKILL);
  (void)impl_->child->wait_for(std::chrono::seconds(10));
}

std::vector<std::string> HeadlessChromium::stderr_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

}  // namespace velkor::testing
