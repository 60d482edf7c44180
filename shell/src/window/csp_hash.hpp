#pragma once
// The content-security source expression of a script: "'sha256-" + Base64 of its SHA-256 + "'". Shared by
// the build-time generator and the code that checks its table.

#include <sodium.h>

#include <string>
#include <string_view>

namespace velkor::shell::window {

inline std::string csp_sha256_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace velkor::shell::window
