#pragma once
// The cookies of the user's own Chromium or Chrome profile on Linux, read from its `Cookies` SQLite file for
// browser_import_cookies. Values sealed with the fixed basic key ("v10") are opened here; values sealed with
// the key the Secret Service keeps ("v11") are opened only with that key given. Nothing here logs a value.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::browser_tools {

struct ProfileCookie {
  std::string host_key;  // as stored: ".example.com" for a domain cookie, "example.com" for a host-only one
  std::string name;
  std::string value;
  std::string path;
  std::optional<std::int64_t> expires;  // Unix seconds; none for a session cookie
  bool secure = false;
  bool http_only = false;
  int same_site = -1;  // Chromium's stored value: -1 unspecified, 0 none, 1 lax, 2 strict
};

struct ProfileCookies {
  std::vector<ProfileCookie> cookies;
  // Cookies whose value could not be opened (a v11 value without the Secret Service key, a damaged one).
  std::size_t sealed = 0;
};

// The password the Secret Service keeps for the browser's "v11" values; none when it is not at hand.
using SecretServicePassword = std::function<std::optional<std::string>()>;

// The `Cookies` files of the user's Chromium-family profiles under `home`, those that exist, most usual first.
std::vector<std::filesystem::path> profile_cookie_files(const std::filesystem::path& home);

// Whether a stored host key belongs to `domain` ("example.com" takes ".example.com", "example.com" and
// "www.example.com"; an empty domain takes every host).
bool host_in_domain(std::string_view host_key, std::string_view domain);

// Reads the file (read-only, never locking it against the running browser) and opens the values of the
// cookies of `domain`; an error text when it is not a readable cookie store.
std::expected<ProfileCookies, std::string> read_profile_cookies(const std::filesystem::path& file, std::string_view domain,
                                                                const SecretServicePassword& v11_password = {});

// The sites the store holds cookies for (host keys without their leading dot), sorted, each once; no value
// is read. An error text when it is not a readable cookie store.
std::expected<std::vector<std::string>, std::string> read_profile_cookie_sites(const std::filesystem::path& file);

// The sites of the profile browser_import_cookies reads (the first of profile_cookie_files under HOME);
// empty when there is none or it cannot be read.
std::vector<std::string> user_cookie_sites();

// Opens one stored value: "v10"/"v11" sealed with the key derived from `password`, with the 32-byte digest
// of the host that store versions from 24 on put before it; none when it does not open.
std::optional<std::string> open_sealed_value(std::string_view sealed, std::string_view password, bool digest_prefix);

}  // namespace velkor::browser_tools
