/*
 * Seals and opens texts with libsodium's secretbox, under a key file that the first encryption
 * creates. Both directions go through SecretVault, which reads the key into a KeyBuffer that lives
 * only as long as the call. encrypt lays the raw bytes out as nonce, MAC and ciphertext and writes
 * them as Base64 behind the prefix, and decrypt takes the same layout apart through open_sealed. A
 * missing key makes encrypt create one and decrypt give nothing, while an unusable key stops both.
 */
#include "vault/vault.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/uuid.hpp"

namespace velkor::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;

// Key material wiped when it leaves scope.
class KeyBuffer {
 public:
  KeyBuffer() { bytes_.fill(0); }
  // A copy would leave the key in a second place, so the buffer is passed by reference only.
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  // sodium_memzero is not optimised away, as a plain fill of a dying array could be.
  ~KeyBuffer() { sodium_memzero(bytes_.data(), bytes_.size()); }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeyBytes> bytes_;
};

// The static runs sodium_init once per process, so a failure is remembered and later calls answer
// false as well.
bool sodium_ready() {
  // sodium_init is idempotent and thread-safe; it answers 1 when already initialised.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Takes the error number as an argument because the callers save errno before clean-up calls that
// may overwrite it.
VelkorError os_error(std::string_view action, const fs::path& path, int err) {
  return VelkorError::io(fmt::format("{} {}: {}", action, path.string(), std::system_category().message(err)));
}

// Missing is the one state in which encrypt may create a key, so anything doubtful has to be
// Unusable.
enum class KeyState { Ready, Missing, Unusable };

// Reads exactly kKeyBytes from the key file; a short or long file is unusable, not missing.
KeyState read_key(const fs::path& path, KeyBuffer& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT proves that there is no file. After a refusal such as EACCES a key may well exist.
  if (fd < 0) return errno == ENOENT ? KeyState::Missing : KeyState::Unusable;
  if (!is_owner_only_file(fd)) return ::close(fd), KeyState::Unusable;  // others may have read or planted it
  std::size_t got = 0;
  bool too_long = false;
  // read may deliver fewer bytes than asked, so the loop goes on until the key is full. End of
  // file or an error leaves `got` short, which the final test turns into Unusable.
  while (got < kKeyBytes) {
    const ssize_t n = ::read(fd, key.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == kKeyBytes) {
    // With the 32 key bytes read, one more is asked for: a 33-byte file delivers it and is
    // refused, a 32-byte file answers 0.
    unsigned char extra = 0;
    ssize_t n = 0;
    do n = ::read(fd, &extra, 1);
    while (n < 0 && errno == EINTR);
    too_long = n > 0;
  }
  ::close(fd);
  return got == kKeyBytes && !too_long ? KeyState::Ready : KeyState::Unusable;
}

VelkorError unusable_key(const fs::path& path) {
  return VelkorError::io(
      fmt::format("secret vault: key file {} is unreadable or does not hold a {}-byte key", path.string(), kKeyBytes));
}

// Creates the key file without ever exposing a partly written key: the key goes to a private temporary
// file that is then hard-linked to the final name. link() refuses to replace an existing file, so when
// two writers race, both end up using the one key that won.
[[nodiscard]] Status create_key(const fs::path& path, KeyBuffer& key) {
  // A bare file name has no parent path, so "." stands in. The temporary file must share the final
  // name's folder because a hard link cannot cross file systems.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (auto made = create_private_dir(dir); !made) return made;
  }
  randombytes_buf(key.data(), kKeyBytes);
  const fs::path temp = dir / (".vault-key-" + new_uuid_v4() + ".tmp");
  // The mode is given at creation, so there is no moment at which others could open the file.
  // O_EXCL refuses a name that already exists.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error("create key file", path, errno));
  std::size_t put = 0;
  int err = 0;
  while (put < kKeyBytes) {
    const ssize_t n = ::write(fd, key.data() + put, kKeyBytes - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    put += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the link gives them their final name. The first error is kept, so
  // a later close failure does not hide it.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(os_error("write key file", path, err));
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved before unlink, which may change errno.
  const int link_err = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return {};
  // Another writer linked first. Its key overwrites the one generated here, so the caller seals
  // under the key that is on disk.
  if (link_err == EEXIST) {
    if (read_key(path, key) == KeyState::Ready) return {};
    return fail(unusable_key(path));
  }
  return fail(os_error("create key file", path, link_err));
}

std::optional<std::string> open_sealed(std::string_view body, const fs::path& key_file) {
  if (!sodium_ready()) return std::nullopt;
  // Four Base64 characters give three bytes, and the extra 3 cover an incomplete last group: 10
  // characters get 9 bytes of room and need at most 7.
  std::vector<unsigned char> raw(body.size() / 4 * 3 + 3);
  std::size_t raw_len = 0;
  // No characters to ignore and no end pointer are passed, so a line break or trailing text makes
  // the whole decoding fail.
  if (sodium_base642bin(raw.data(), raw.size(), body.data(), body.size(), nullptr, &raw_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Nonce and MAC take 24 + 16 = 40 bytes. Fewer would make the subtractions below wrap around,
  // and exactly 40 is an empty plain text.
  if (raw_len < kNonceBytes + kMacBytes) return std::nullopt;
  KeyBuffer key;
  if (read_key(key_file, key) != KeyState::Ready) return std::nullopt;
  const std::size_t cipher_len = raw_len - kNonceBytes;
  std::string plain(cipher_len - kMacBytes, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), raw.data() + kNonceBytes,
                                 cipher_len, raw.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace

fs::path key_path_in(const fs::path& config_dir) { return config_dir / "vault.key"; }

fs::path default_key_path() { return key_path_in(config_dir()); }

std::optional<std::string> SecretVault::decrypt(std::string_view stored) const {
  // The general prefix is tested first because the sealed prefix begins with it too.
  if (!stored.starts_with(kSecretPrefix)) return std::string(stored);
  if (stored.starts_with(kSealedPrefix)) return open_sealed(stored.substr(kSealedPrefix.size()), key_file_);
  // "enc:v1:" and every other stored form come from platforms whose keys we do not have.
  return std::nullopt;
}

Result<std::string> SecretVault::encrypt(std::string_view plain) const {
  if (!sodium_ready()) return fail(VelkorError::io("secret vault: libsodium could not be initialised"));
  KeyBuffer key;
  switch (read_key(key_file_, key)) {
    case KeyState::Ready:
      break;
    case KeyState::Unusable:
      // Never replaced: a new key would orphan every secret sealed under the old one.
      return fail(unusable_key(key_file_));
    case KeyState::Missing:
      if (auto made = create_key(key_file_, key); !made) return std::unexpected(made.error());
      break;
  }
  // A 5-byte text needs 24 + 16 + 5 = 45 bytes here.
  std::vector<unsigned char> raw(kNonceBytes + kMacBytes + plain.size());
  // A new nonce for each call, since repeating one under the same key breaks secretbox. It also
  // makes equal texts seal to different results.
  randombytes_buf(raw.data(), kNonceBytes);
  crypto_secretbox_easy(raw.data() + kNonceBytes, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), raw.data(), key.data());
  // The length macro counts the terminating NUL, so 45 raw bytes ask for 61 characters. The resize
  // below drops the NUL and leaves 60.
  std::string encoded(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return std::string(kSealedPrefix) + encoded;
}

namespace {

SecretVault vault_of(const fs::path& key_file) { return SecretVault(key_file.empty() ? default_key_path() : key_file); }

}  // namespace

std::optional<std::string> decrypt_secret(std::string_view stored, const fs::path& key_file) {
  return vault_of(key_file).decrypt(stored);
}

[[nodiscard]] Result<std::string> encrypt_secret(std::string_view plain, const fs::path& key_file) {
  return vault_of(key_file).encrypt(plain);
}

Result<std::string> seal_at_rest(std::string_view value, const fs::path& key_file) {
  // Decided before a vault is built, so these values pass without a key file and cause none to be
  // created.
  if (value.empty() || value.starts_with(kSecretPrefix)) return std::string(value);
  return vault_of(key_file).encrypt(value);
}

}  // namespace velkor::vault
