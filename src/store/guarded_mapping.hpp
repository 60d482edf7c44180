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
  // The whole file, when it holds at least `min_size` bytes.
  [[nodiscard]] static Result<std::unique_ptr<GuardedMapping>> map(const std::filesystem::path& file,
                                                                   std::size_t min_size);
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
