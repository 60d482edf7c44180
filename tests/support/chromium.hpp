#pragma once
// Debian's Chromium started headless for a test: a fresh profile, a debugging port the browser picks on
// loopback, and the DevTools address read from its error output. The whole process group is killed when the
// object goes. A missing browser fails the test (it never skips).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::testing {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

// How a test browser is started beyond the defaults.
struct ChromiumOptions {
  std::vector<std::string> extra_args;
  // A profile of the test's own (kept after the browser goes); none: a fresh one that goes with it.
  std::optional<std::filesystem::path> profile;
  // Without the debugging switches the browser announces nothing: the start waits until its main process
  // shows in /proc with its profile on the command line.
  bool debugging_port = true;
  std::chrono::milliseconds startup_bound = std::chrono::seconds(60);
};

class HeadlessChromium {
 public:
  explicit HeadlessChromium(ChromiumOptions options);
  // Starts the browser and waits (bounded) for its DevTools address; throws std::runtime_error when it
  // cannot be started or announces nothing.
  explicit HeadlessChromium(std::vector<std::string> extra_args = {},
                            std::chrono::milliseconds startup_bound = std::chrono::seconds(60));
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // ws://127.0.0.1:<port>/devtools/browser/<id> (empty without a debugging port)
  const std::string& ws_url() const;
  std::uint16_t port() const;
  const std::filesystem::path& profile_dir() const;
  // The pid of what was started (Debian's wrapper script execs the browser itself).
  pid_t pid() const;
  // SIGKILL to the browser's whole process group; returns once the main process is gone (bounded).
  void kill9();
  // Lines of its error output so far.
  std::vector<std::string> stderr_lines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
