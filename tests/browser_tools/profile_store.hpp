#pragma once
// A Chromium cookie store made by a test: values sealed as the browser seals them without a keyring, the
// file in the store's own layout.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::browser_tools {

// Seals a value as Chromium on Linux does without a keyring.
inline std::string seal(std::string_view host, std::string_view value, std::string_view password = "peanuts",
                 std::string_view prefix = "v10", bool digest = true) {
  std::string plain;
  if (digest) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(host.data()), host.size(), d.data());
    plain.assign(reinterpret_cast<const char*>(d.data()), d.size());
  }
  plain += value;
  std::array<unsigned char, 16> key{};
  PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                         reinterpret_cast<const unsigned char*>("saltysalt"), 9, 1, 16, key.data());
  std::array<unsigned char, 16> iv{};
  iv.fill(' ');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  std::string out(plain.size() + 32, '\0');
  int n = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, dst + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return std::string(prefix) + out;
}

struct Row {
  std::string host;
  std::string name;
  std::string value;
  std::string sealed;
};

// A cookie store in the layout Chromium writes (the columns read, and the meta table with its version).
inline void write_store(const std::filesystem::path& file, int version, const std::vector<Row>& rows) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string schema =
      "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
      "INSERT INTO meta VALUES('version', '" + std::to_string(version) + "');"
      "CREATE TABLE cookies(creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT NOT NULL,"
      " name TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB NOT NULL, path TEXT NOT NULL,"
      " expires_utc INTEGER NOT NULL, is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL,"
      " last_access_utc INTEGER NOT NULL, has_expires INTEGER NOT NULL, is_persistent INTEGER NOT NULL,"
      " priority INTEGER NOT NULL, samesite INTEGER NOT NULL, source_scheme INTEGER NOT NULL);";
  ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO cookies VALUES(1, ?, '', ?, ?, ?, '/', 13600000000000000, 0, 1, 1, 1, 1, 1, 1, 0)",
                               -1, &s, nullptr),
            SQLITE_OK);
  for (const Row& r : rows) {
    sqlite3_bind_text(s, 1, r.host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, r.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, r.value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 4, r.sealed.data(), static_cast<int>(r.sealed.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}

}  // namespace velkor::browser_tools
