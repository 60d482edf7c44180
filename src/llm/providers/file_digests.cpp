/*
 * Computes SHA-256 digests of files and remembers them, so that an unchanged file is not read
 * again. FileDigests::sha256 compares the file's current stat data with the remembered identity
 * and falls back to file_sha256 on a mismatch. The table sits behind a lock that is released while
 * a file is being hashed.
 */
#include "llm/providers/file_digests.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace velkor::llm {
namespace {

constexpr std::size_t kHashBufferBytes = 256 * 1024;

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::expected<std::string, std::string> file_sha256(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::system_category().message(errno));
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected("SHA-256 unavailable");
  std::vector<char> buffer(kHashBufferBytes);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last block is usually short and sets the fail state, so the byte count decides what is
    // hashed, not the stream state.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also sets failbit, so only bad() tells a real read error apart.
  if (in.bad()) return std::unexpected(std::string("read failed"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::unexpected("SHA-256 failed");
  std::string hex;
  // Two digits per byte, zero-padded: byte 10 becomes "0a", and the 32 bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<FileDigests::Identity, std::string> FileDigests::identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::system_category().message(errno));
  // The change time is included because a program can set the modification time back, while the
  // change time still moves.
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::expected<std::string, std::string> FileDigests::sha256(const std::filesystem::path& path) {
  auto before = identity_of(path);
  if (!before) return std::unexpected(std::move(before.error()));
  {
    auto known = known_.lock();
    if (auto it = known->find(path); it != known->end() && it->second.identity == *before) return it->second.sha256;
  }
  // The clock is taken before reading, so time spent hashing does not count towards settling.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ++reads_;
  auto digest = file_sha256(path);
  if (!digest) return digest;
  // Kept only when the file did not change while it was read and had settled before.
  const auto after = identity_of(path);
  const std::int64_t settled = nanoseconds(now) - std::chrono::nanoseconds(kDigestSettleTime).count();
  auto known = known_.lock();
  // A write soon after another may leave the same timestamp, so a freshly modified file is hashed
  // but not remembered. With a settle time of 2 s, say, a file modified 1 s before the call is
  // read again next time.
  if (after && *after == *before && before->modified_ns < settled) {
    (*known)[path] = Known{*before, *digest};
  } else {
    known->erase(path);
  }
  return digest;
}

}  // namespace velkor::llm
