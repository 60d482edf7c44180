#pragma once
// The ChatGPT account commands: chatgpt_login drives a whole sign-in (loopback callback, browser, code
// exchange, account stored) and answers when it has ended; chatgpt_cancel_login stops it; chatgpt_accounts,
// chatgpt_models (which brings the account's models into its provider segment) and chatgpt_logout. One
// sign-in or sign-out runs at a time in the process; a second is refused at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/chatgpt_account.hpp"
#include "config/config_loader.hpp"
#include "config/oauth_callback.hpp"
#include "core/texts.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {
class CommandRegistry;
class Runtime;
}  // namespace velkor

namespace velkor::app::chatgpt_signin {

struct ChatgptDeps {
  config::ConfigLocation where;
  std::shared_ptr<Runtime> runtime;
  // Opens the sign-in page in the user's browser.
  std::function<Status(const std::string& url)> open_browser;
  // Called after a sign-out with the account's provider name, so active connection settings that use it
  // are emptied.
  std::function<void(const std::string& provider)> signed_out;
  config::chatgpt::AccountService service;
  std::chrono::milliseconds callback_wait = config::oauth::kCallbackWait;
};

class ChatgptSignIn {
 public:
  explicit ChatgptSignIn(ChatgptDeps deps);
  ~ChatgptSignIn();
  ChatgptSignIn(const ChatgptSignIn&) = delete;
  ChatgptSignIn& operator=(const ChatgptSignIn&) = delete;

  // Refusals are coded (Chatgpt*); what the account files or the provider answered is passed on as Detail.
  [[nodiscard]] std::expected<config::chatgpt::AccountInfo, CodedError> login(const std::optional<std::string>& account_id);
  void cancel_login();
  [[nodiscard]] std::expected<std::vector<config::chatgpt::AccountInfo>, CodedError> accounts() const;
  [[nodiscard]] std::expected<std::vector<config::chatgpt::Model>, CodedError> models(std::string_view account_id) const;
  [[nodiscard]] std::expected<bool, CodedError> logout(std::string_view account_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void register_chatgpt_commands(CommandRegistry& registry, std::shared_ptr<ChatgptSignIn> sign_in);

}  // namespace velkor::app::chatgpt_signin
