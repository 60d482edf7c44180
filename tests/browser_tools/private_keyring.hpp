#pragma once
// A real Secret Service for one test: the test runs itself again inside a private session bus (dbus-run-session)
// where Debian's gnome-keyring-daemon runs unlocked and holds the browser's "Chromium Safe Storage" password,
// stored with secret-tool. The inner run's verdict is the test's.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/rerun.hpp"
#include "utils/socket_temp_dir.hpp"

namespace velkor::browser_tools {

inline constexpr const char* kInPrivateKeyring = "VELKOR_TEST_IN_PRIVATE_KEYRING";
// The password the keyring keeps for the browser, which its v11 values are sealed with.
inline constexpr const char* kSafeStoragePassword = "k3yring-held-Passw0rd";

// True in the inner run. Otherwise runs the current test inside the private keyring (its files under
// `data_home`) and answers false: the caller returns.
inline bool in_private_keyring(const std::filesystem::path& data_home) {
  if (std::getenv(kInPrivateKeyring) != nullptr) return true;
  // Without a runtime folder the daemon makes its control socket below the cache folder, which in a test's
  // home under a deep temporary folder does not fit a socket's address: it is then given a short runtime
  // folder of its own, which goes with the run.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  auto runtime = SocketTempDir::make(cache != nullptr ? cache : "", "/keyring-XXXXXX/control");
  if (!runtime) {
    ADD_FAILURE() << runtime.error().to_string();
    return false;
  }
  std::optional<std::string> runtime_dir;
  if (runtime->own()) runtime_dir = runtime->path().string();
  // The daemon unlocks a new login keyring with the password on its input; it is waited for on the bus,
  // and ended with the run.
  const std::string script =
      "set -eu\n"
      "printf %s unlock-for-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &\n"
      "keyring=$!\n"
      "trap 'kill $keyring 2>/dev/null; wait $keyring 2>/dev/null || true' EXIT\n"
      "gdbus wait --session --timeout 60 org.freedesktop.secrets\n"
      "printf %s \"$SAFE_STORAGE\" | secret-tool store --label='Chromium Safe Storage' application chromium\n"
      "\"$0\" \"$@\"\n";
  testing::expect_rerun_passes({.program = "dbus-run-session",
                                .args = {"--", "bash", "-c", script, std::filesystem::read_symlink("/proc/self/exe").string()},
                                .env = {{kInPrivateKeyring, "1"},
                                        {"SAFE_STORAGE", kSafeStoragePassword},
                                        {"XDG_DATA_HOME", data_home.string()},
                                        {"XDG_RUNTIME_DIR", runtime_dir},
                                        {"DISPLAY", std::nullopt}}});
  return false;
}

}  // namespace velkor::browser_tools
