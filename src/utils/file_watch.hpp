#pragma once
// Waits for a change to any of a few files, on Linux's inotify, so a watcher sleeps until something happens
// instead of looking at the files on a timer. Each file's folder is watched for the file's creation,
// removal, renaming, writes and changes of its attributes; a folder that does not exist yet is waited for
// from the nearest one that does (watch the files again after a change, and the new folder is watched);
// a file reached through a link is watched where the link points too. A change says only that a file may
// have changed: the caller compares what it read before. Changes to other files in the same folders are
// not reported.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "utils/error.hpp"

namespace velkor {

class FileWatch {
 public:
  enum class Wake : std::uint8_t { Changed, Stopped, TimedOut, Failed };

  // A watch on nothing yet; an error when the system gives no inotify instance.
  static Result<std::unique_ptr<FileWatch>> open();
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches `files` from now on, in place of what was watched before. Changes made while this runs may be
  // missed: look at the files once after it. An error when a folder cannot be watched (the system's limit
  // of watches, a folder that cannot be read).
  Status watch(const std::vector<std::filesystem::path>& files);
  // Blocks until a watched file may have changed, stop() was called (now or before), or `bound` passed
  // (none: no bound). Stopped wins over a change that came with it. Failed when the system's wait itself
  // failed (nothing more will be seen through this watch).
  Wake wait(std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // Ends the wait under way and every later one; callable from any thread.
  void stop();

 private:
  struct Impl;
  explicit FileWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor
