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
#include "config/oauth_status.hpp"
#include "core/texts.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {
class CommandRegistry;
class Runtime;
}  // namespace velkor

namespace velkor::app::oauth_signin {

inline constexpr std::string_view kLoginResultEvent = "oauth-login-result";

struct SignInDeps {
  config::ConfigLocation where;
  // Runs the callback servers; must be running.
  std::shared_ptr<Runtime> runtime;
  // Sends a window event to every window.
  std::function<Status(std::string_view event, std::string payload_json)> emit;
  std::chrono::milliseconds callback_wait = config::oauth::kCallbackWait;
};

using config::OauthStatus;

// The derived values of a table as read, at `now_secs`.
OauthStatus status_of(const config::ProviderOAuth& oauth, std::int64_t now_secs);

// A segment's sign-in summary with its public settings, as provider listings show it (never a token).
struct OauthSummaryDto {
  OauthStatus status;
  std::string authorize_url;
  std::string token_url;
  std::string client_id;
  std::string scopes;
  bool use_pkce = true;
  std::optional<std::uint16_t> redirect_port;
  bool operator==(const OauthSummaryDto&) const = default;

  // The table as read, by the inline rules whatever the storage.
  static OauthSummaryDto from_oauth(const config::ProviderOAuth& oauth, std::int64_t now_secs);
};
// {"configured", "logged_in", "expires_at", "needs_login", "authorize_url", "token_url", "client_id",
//  "scopes", "use_pkce", "redirect_port"}
void to_json(Json& j, const OauthSummaryDto& summary);

// A started sign-in as oauth_begin answers it.
struct OauthBegun : config::OauthStart {
  static constexpr std::string_view kCommandTypeName = "OauthStart";
};
void to_json(Json& j, const OauthBegun& begun);

// The summary of `provider`'s segment in the configuration `where` finds, with an account segment's
// signed-in state from its account store; nothing without a file or an `oauth` table.
std::optional<OauthSummaryDto> read_oauth_summary(const config::ConfigLocation& where, std::string_view provider);

class SignIns {
 public:
  explicit SignIns(SignInDeps deps);
  // Cancels every pending sign-in and joins their tasks.
  ~SignIns();
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  // The address to open and the callback's port, or the command's refusal (Oauth*; the configuration's own
  // as Detail).
  [[nodiscard]] std::expected<OauthBegun, CodedError> begin(std::string_view provider);
  // Whether a pending sign-in of the provider was found and cancelled.
  bool cancel_existing_session(std::string_view provider);
  [[nodiscard]] std::expected<OauthStatus, CodedError> status(std::string_view provider) const;
  [[nodiscard]] std::expected<void, CodedError> logout(std::string_view provider);

  // Whether a sign-in of the provider is pending (for tests and the settings page's state).
  bool pending(std::string_view provider) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

void register_oauth_commands(CommandRegistry& registry, std::shared_ptr<SignIns> sign_ins);

}  // namespace velkor::app::oauth_signin
