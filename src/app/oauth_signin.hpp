#pragma once
// The provider sign-in commands: oauth_begin starts a sign-in (loopback callback server, authorization
// address for the page to open) and finishes it in the background, telling the windows the outcome with
// "oauth-login-result"; oauth_status and oauth_logout read and end a provider's sign-in.
//
// At most one sign-in per provider is pending. A new sign-in of the same provider cancels the pending one
// and takes its place in one critical section; a sign-out cancels it too. A cancelled sign-in stores
// nothing and sends no event: the cancel test and the token write share the table's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"
#include "config/oauth_callback.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {
class CommandRegistry;
class Runtime;
}  // namespace velkor

namespace velkor::shell::oauth_signin {

inline constexpr std::string_view kLoginResultEvent = "oauth-login-result";

struct SignInDeps {
  config::ConfigLocation where;
  // Runs the callback servers; must be running.
  std::shared_ptr<Runtime> runtime;
  // Sends a window event to every window.
  std::function<Status(std::string_view event, std::string payload_json)> emit;
  std::chrono::milliseconds callback_wait = config::oauth::kCallbackWait;
};

// {"configured", "logged_in", "expires_at", "needs_login"}.
struct OauthStatus {
  bool configured = false;
  bool logged_in = false;
  std::optional<std::int64_t> expires_at;
  bool needs_login = false;
  bool operator==(const OauthStatus&) const = default;
};
void to_json(Json& j, const OauthStatus& status);

// The derived values of a table as read, at `now_secs`.
OauthStatus status_of(const config::ProviderOAuth& oauth, std::int64_t now_secs);

class SignIns {
 public:
  explicit SignIns(SignInDeps deps);
  // Cancels every pending sign-in and joins their tasks.
  ~SignIns();
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  // {"authorize_url", "port"}, or the command's refusal.
  [[nodiscard]] std::expected<Json, std::string> begin(std::string_view provider);
  // Whether a pending sign-in of the provider was found and cancelled.
  bool cancel_existing_session(std::string_view provider);
  [[nodiscard]] std::expected<OauthStatus, std::string> status(std::string_view provider) const;
  [[nodiscard]] std::expected<void, std::string> logout(std::string_view provider);

  // Whether a sign-in of the provider is pending (for tests and the settings page's state).
  bool pending(std::string_view provider) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

void register_oauth_commands(CommandRegistry& registry, std::shared_ptr<SignIns> sign_ins);

}  // namespace velkor::shell::oauth_signin
