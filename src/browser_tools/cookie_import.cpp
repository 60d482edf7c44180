#include "browser_tools/cookie_import.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "store/sqlite.hpp"
#include "utils/ascii.hpp"

namespace velkor::browser_tools {
namespace {

namespace fs = std::filesystem;

// Chromium on Linux without a keyring seals with this password; its salt, rounds and IV are fixed too.
constexpr std::string_view kBasicPassword = "peanuts";
constexpr std::string_view kSalt = "saltysalt";
constexpr int kKeyBytes = 16;
// Microseconds between 1601-01-01 (the store's epoch) and 1970-01-01.
constexpr std::int64_t kEpochShiftSeconds = 11644473600;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = sqlite3_column_blob(s, i);
  const int n = sqlite3_column_bytes(s, i);
  return p == nullptr || n <= 0 ? std::string() : std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace

std::vector<fs::path> profile_cookie_files(const fs::path& home) {
  std::vector<fs::path> out;
  for (const char* browser : {"chromium", "google-chrome", "google-chrome-beta", "google-chrome-unstable",
                              "microsoft-edge", "BraveSoftware/Brave-Browser"}) {
    for (const char* relative : {"Default/Network/Cookies", "Default/Cookies"}) {
      const fs::path file = home / ".config" / browser / relative;
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) {
        out.push_back(file);
        break;
      }
    }
  }
  return out;
}

bool host_in_domain(std::string_view host_key, std::string_view domain) {
  if (domain.empty()) return true;
  std::string host = ascii::lower(host_key);
  std::string want = ascii::lower(domain);
  while (!want.empty() && want.front() == '.') want.erase(0, 1);
  if (!host.empty() && host.front() == '.') host.erase(0, 1);
  if (want.empty()) return true;
  return host == want || (host.size() > want.size() && host.ends_with(want) && host[host.size() - want.size() - 1] == '.');
}

std::optional<std::string> open_sealed_value(std::string_view sealed, std::string_view password, bool digest_prefix) {
  if (sealed.size() < 3 + 16 || (sealed.substr(0, 3) != "v10" && sealed.substr(0, 3) != "v11")) return std::nullopt;
  const std::string_view body = sealed.substr(3);
  if (body.size() % 16 != 0) return std::nullopt;
  std::array<unsigned char, kKeyBytes> key{};
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()), 1,
                             kKeyBytes, key.data()) != 1) {
    return std::nullopt;
  }
  std::array<unsigned char, 16> iv{};
  iv.fill(' ');
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) return std::nullopt;
  std::string out(body.size() + 16, '\0');
  int written = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + tail));
  if (digest_prefix) {
    if (out.size() < 32) return std::nullopt;
    out.erase(0, 32);
  }
  return out;
}

namespace {

// The store opened read-only as it stands: the running browser holds the file, and an immutable read takes
// no lock from it.
std::expected<std::unique_ptr<sqlite3, DbClose>, std::string> open_store(const fs::path& file) {
  const std::string uri = "file:" + file.string() + "?mode=ro&immutable=1";
  store::map_sqlite_files_by_page();
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (opened != SQLITE_OK) return std::unexpected(fmt::format("{} cannot be opened: {}", file.string(), sqlite3_errstr(opened)));
  return db;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_profile_cookie_sites(const fs::path& file) {
  auto db = open_store(file);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db->get(), "SELECT DISTINCT host_key FROM cookies", -1, &s, nullptr) != SQLITE_OK) {
    return std::unexpected(fmt::format("{} is not a Chromium cookie store: {}", file.string(), sqlite3_errmsg(db->get())));
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalize> rows(s);
  std::vector<std::string> sites;
  for (int step = sqlite3_step(s); step == SQLITE_ROW; step = sqlite3_step(s)) {
    std::string host = column_text(s, 0);
    if (host.starts_with('.')) host.erase(0, 1);
    if (!host.empty()) sites.push_back(std::move(host));
  }
  std::ranges::sort(sites);
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return sites;
}

std::vector<std::string> user_cookie_sites() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  const std::vector<fs::path> files = profile_cookie_files(home);
  if (files.empty()) return {};
  auto sites = read_profile_cookie_sites(files.front());
  return sites ? std::move(*sites) : std::vector<std::string>();
}

std::expected<ProfileCookies, std::string> read_profile_cookies(const fs::path& file, std::string_view domain,
                                                                const SecretServicePassword& v11_password) {
  auto opened_store = open_store(file);
  if (!opened_store) return std::unexpected(std::move(opened_store.error()));
  std::unique_ptr<sqlite3, DbClose> db = std::move(*opened_store);

  int version = 0;
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT value FROM meta WHERE key = 'version'", -1, &s, nullptr) == SQLITE_OK) {
      std::unique_ptr<sqlite3_stmt, StmtFinalize> meta(s);
      if (sqlite3_step(s) == SQLITE_ROW) version = std::atoi(column_text(s, 0).c_str());
    }
  }
  sqlite3_stmt* s = nullptr;
  const char* query =
      "SELECT host_key, name, value, encrypted_value, path, expires_utc, is_secure, is_httponly, samesite FROM cookies";
  if (sqlite3_prepare_v2(db.get(), query, -1, &s, nullptr) != SQLITE_OK) {
    return std::unexpected(fmt::format("{} is not a Chromium cookie store: {}", file.string(), sqlite3_errmsg(db.get())));
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalize> rows(s);
  std::optional<std::optional<std::string>> v11;  // asked once, when a v11 value is met
  ProfileCookies out;
  for (int step = sqlite3_step(s); step == SQLITE_ROW; step = sqlite3_step(s)) {
    ProfileCookie c;
    c.host_key = column_text(s, 0);
    if (!host_in_domain(c.host_key, domain)) continue;
    c.name = column_text(s, 1);
    c.value = column_text(s, 2);
    const std::string sealed = column_text(s, 3);
    if (c.value.empty() && !sealed.empty()) {
      std::optional<std::string> value;
      if (sealed.starts_with("v10")) {
        value = open_sealed_value(sealed, kBasicPassword, version >= 24);
      } else if (sealed.starts_with("v11")) {
        if (!v11) v11.emplace(v11_password ? v11_password() : std::nullopt);
        if (*v11) value = open_sealed_value(sealed, **v11, version >= 24);
      }
      if (!value) {
        ++out.sealed;
        continue;
      }
      c.value = std::move(*value);
    }
    c.path = column_text(s, 4);
    if (c.path.empty()) c.path = "/";
    const std::int64_t expires_utc = sqlite3_column_int64(s, 5);
    if (expires_utc > 0) c.expires = expires_utc / 1000000 - kEpochShiftSeconds;
    c.secure = sqlite3_column_int(s, 6) != 0;
    c.http_only = sqlite3_column_int(s, 7) != 0;
    c.same_site = sqlite3_column_int(s, 8);
    out.cookies.push_back(std::move(c));
  }
  return out;
}

}  // namespace velkor::browser_tools
