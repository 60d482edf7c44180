#pragma once
// SHA-256 digests of files in place, each kept while the file is the same one: the same device and inode,
// size, and modification and status-change times to the nanosecond. Writing a file (in place, to the same
// size, even with its old modification time put back) or putting another in its place changes one of
// these, and the file is read again. A digest is kept only for a file last modified more than
// kDigestSettleTime before it was read: file-system clocks tick coarsely, so a file written again in the
// same tick as an earlier read could show the same times with other bytes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "utils/locked.hpp"

namespace velkor::llm {

inline constexpr std::chrono::seconds kDigestSettleTime{2};

// The SHA-256 of the file's bytes as lower-case hex, read now; the error is the system's text.
[[nodiscard]] std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

class FileDigests {
 public:
  // The file's SHA-256 (links followed), read again only when the file is not the one last read.
  [[nodiscard]] std::expected<std::string, std::string> sha256(const std::filesystem::path& path);
  // How many times a file was read to be hashed.
  std::uint64_t reads() const { return reads_.load(); }

 private:
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Known {
    Identity identity;
    std::string sha256;
  };
  static std::expected<Identity, std::string> identity_of(const std::filesystem::path& path);

  Locked<std::map<std::filesystem::path, Known>> known_;
  std::atomic<std::uint64_t> reads_{0};
};

}  // namespace velkor::llm
