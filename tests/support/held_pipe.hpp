#pragma once
// A named pipe put where the code under test expects a file: an ordinary open of it waits until a writer
// comes. `ends_within_bound` runs the code on its own thread and, when it has not ended within the bound,
// lets it go by opening the pipe's other end, so that a hang fails the test instead of stopping the run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace velkor::testing {

// Makes a named pipe at `path`; false when it cannot.
inline bool make_pipe(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Whether `body` ended within `bound`; it has ended either way when this returns.
inline bool ends_within_bound(const std::function<void()>& body, const std::filesystem::path& pipe,
                              std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread runner([&] {
    body();
    done.set_value();
  });
  const bool in_time = ended.wait_for(bound) == std::future_status::ready;
  while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  }
  runner.join();
  return in_time;
}

}  // namespace velkor::testing
