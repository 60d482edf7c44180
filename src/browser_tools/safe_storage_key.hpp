#pragma once
// The password Chromium and Chrome on Linux keep in the Secret Service ("Chromium Safe Storage", "Chrome
// Safe Storage") and seal their "v11" cookie values with, read through libsecret. Nothing here logs it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace velkor::browser_tools {

// How long the Secret Service has to answer before the import goes on without it.
inline constexpr std::chrono::milliseconds kSafeStorageLookupBound{10000};

struct SafeStorageMiss {
  enum class Kind : std::uint8_t {
    NoService,  // no Secret Service answered on the session bus (none running, no bus, or no answer in time)
    NotStored,  // the service answered but keeps no password for either browser
  };
  Kind kind = Kind::NoService;
  std::string text;  // what happened, for the model; never holds a secret
};

// Asks the Secret Service of the session bus for the browser's password, Chromium's first, then Chrome's.
std::expected<std::string, SafeStorageMiss> safe_storage_password(
    std::chrono::milliseconds bound = kSafeStorageLookupBound);

}  // namespace velkor::browser_tools
