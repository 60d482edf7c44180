#pragma once
// A file mapped read-only whose pages may vanish under it: when another process cuts the file short, a
// read of a page past the new end raises SIGBUS, which would end the process. Reads of a guarded mapping
// that fault so find zero bytes instead, and the mapping remembers it, so its reader can tell its answers
// came from a damaged file and drop them. Readers of such a mapping must therefore take every byte of it,
// zeros included, as outside input.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "utils/error.hpp"

namespace velkor::store {

class GuardedMapping {
 public:
  // How the mapping's reader goes through it. A page fault on a mapped file makes the system read around
  // the page as much as the device's read-ahead (on some disks megabytes: 8 MiB on a virtual disk seen
  // here), so a reader that wants a few scattered pages would read a hundred times more and wait for it.
  // `scattered` reads each missing page alone; such a reader asks ahead for the stretches it knows it needs
  // (madvise MADV_WILLNEED), and never reads the whole file through the mapping on a cold disk.
  enum class Reads { whole, scattered };
  // The whole file, when it holds at least `min_size` bytes.
  [[nodiscard]] static Result<std::unique_ptr<GuardedMapping>> map(const std::filesystem::path& file,
                                                                   std::size_t min_size, Reads reads = Reads::whole);
  GuardedMapping(const GuardedMapping&) = delete;
  GuardedMapping& operator=(const GuardedMapping&) = delete;
  ~GuardedMapping();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Whether a read found a page of the file gone (and read zeros there).
  bool faulted() const;

 private:
  GuardedMapping() = default;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t slot_ = 0;
};

}  // namespace velkor::store
