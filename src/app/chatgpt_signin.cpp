/*
 * Runs the ChatGPT sign-in through the browser, lists accounts and models, signs out, and
 * registers these as commands. A login binds a local listener, prepares the attempt with its port,
 * opens the browser, waits for the callback and finishes with the parameters it brought. Login and
 * logout share one permit, so they never overlap, and the second is refused at once instead of
 * queued. Cancelling needs no permit, since it must reach a login that holds it.
 */
#include "app/chatgpt_signin.hpp"

#include <atomic>
#include <mutex>
#include <stop_token>

#include "config/config_file.hpp"
#include "core/command_registry.hpp"

namespace velkor::app::chatgpt_signin {

namespace chatgpt = config::chatgpt;

namespace {

struct LoginArgs {
  std::optional<std::string> accountId;
  static constexpr auto kArgs = std::tuple{command_arg("accountId", &LoginArgs::accountId)};
};
struct AccountArgs {
  std::string accountId;
  static constexpr auto kArgs = std::tuple{command_arg("accountId", &AccountArgs::accountId)};
};

// Holds the one permit while it lives.
class Permit {
 public:
  explicit Permit(std::atomic<bool>& busy) : busy_(busy) {
    bool expected = false;
    // The exchange succeeds for one caller only, even when two threads arrive together; the others
    // see held() as false.
    held_ = busy_.compare_exchange_strong(expected, true);
  }
  ~Permit() {
    // A refused Permit must not clear the flag, or it would free the permit of the operation still
    // running.
    if (held_) busy_.store(false);
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& busy_;
  bool held_ = false;
};

}  // namespace

struct ChatgptSignIn::Impl {
  explicit Impl(ChatgptDeps d) : deps(std::move(d)) {}
  ChatgptDeps deps;
  std::atomic<bool> busy{false};
  // Cancellation has two channels: the stop token ends the wait for the callback, and this flag is
  // handed to finish_login for the steps after it.
  std::atomic<bool> cancelled{false};
  std::mutex cancel_mutex;
  std::stop_source cancel;  // the running sign-in's; replaced by each new one

  // Built anew at each call, so the config path is looked up each time; empty when no path can be
  // found.
  std::optional<chatgpt::AccountFiles> files() const {
    auto path = config::get_config_path(deps.where);
    if (!path) return std::nullopt;
    return chatgpt::AccountFiles{.where = deps.where, .config_path = *path, .service = deps.service};
  }
};

ChatgptSignIn::ChatgptSignIn(ChatgptDeps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}
ChatgptSignIn::~ChatgptSignIn() { cancel_login(); }

std::expected<chatgpt::AccountInfo, CodedError> ChatgptSignIn::login(const std::optional<std::string>& account_id) {
  Permit permit(impl_->busy);
  if (!permit.held()) return std::unexpected(coded(TextCode::ChatgptSignInBusy));
  std::stop_token cancel;
  {
    // From here on a cancellation reaches this sign-in, whatever step it is at.
    std::lock_guard lock(impl_->cancel_mutex);
    // A cancel that came while no login was running leaves the flag set, and without this reset it
    // would end the new login. Flag and source change under one lock, so a cancel hits both or
    // neither.
    impl_->cancelled.store(false);
    // A stop source cannot be rearmed once stop was requested, so every login needs a fresh one.
    impl_->cancel = std::stop_source();
    cancel = impl_->cancel.get_token();
  }
  const auto files = impl_->files();
  if (!files) return std::unexpected(coded(TextCode::ChatgptNoConfig));
  // Port 0 lets the system pick a free port, which is why the real one is read back before the
  // attempt is prepared.
  auto listener = config::oauth::CallbackListener::bind(*impl_->deps.runtime, 0);
  if (!listener) return std::unexpected(coded(TextCode::ChatgptCallbackNotStarted));
  auto port = listener->port();
  if (!port) return std::unexpected(coded(TextCode::ChatgptCallbackPortUnread));

  auto attempt = chatgpt::prepare_login(*files, *port, account_id);
  if (!attempt) return std::unexpected(coded(TextCode::Detail, std::move(attempt.error())));
  // Must be listening before the browser opens, or a quick redirect could arrive with nobody to
  // take it.
  auto callback = config::oauth::Callback::start(std::move(*listener), "/auth/callback", attempt->state());
  // A missing browser hook is treated like a browser that failed to open.
  if (!impl_->deps.open_browser || !impl_->deps.open_browser(attempt->authorization_url())) {
    return std::unexpected(coded(TextCode::ChatgptBrowserNotOpened));
  }
  auto params = callback.wait(impl_->deps.callback_wait, cancel);
  if (!params) return std::unexpected(coded(TextCode::Detail, std::move(params.error())));
  // An exception becomes a coded error here, and the permit is released on every way out.
  try {
    auto finished = chatgpt::finish_login(*files, *attempt, *params, impl_->cancelled);
    if (!finished) return std::unexpected(coded(TextCode::Detail, std::move(finished.error())));
    return std::move(*finished);
  } catch (...) {
    return std::unexpected(coded(TextCode::ChatgptSignInFailed));
  }
}

void ChatgptSignIn::cancel_login() {
  std::lock_guard lock(impl_->cancel_mutex);
  impl_->cancelled.store(true);
  impl_->cancel.request_stop();
}

std::expected<std::vector<chatgpt::AccountInfo>, CodedError> ChatgptSignIn::accounts() const {
  const auto files = impl_->files();
  if (!files) return std::unexpected(coded(TextCode::ChatgptNoConfig));
  auto listed = chatgpt::accounts(*files);
  if (!listed) return std::unexpected(coded(TextCode::Detail, std::move(listed.error())));
  return std::move(*listed);
}

std::expected<std::vector<chatgpt::Model>, CodedError> ChatgptSignIn::models(std::string_view account_id) const {
  const auto files = impl_->files();
  if (!files) return std::unexpected(coded(TextCode::ChatgptNoConfig));
  try {
    auto synced = chatgpt::sync_models(*files, account_id);
    if (!synced) return std::unexpected(coded(TextCode::Detail, std::move(synced.error())));
    return std::move(*synced);
  } catch (...) {
    return std::unexpected(coded(TextCode::ChatgptModelSyncFailed));
  }
}

std::expected<bool, CodedError> ChatgptSignIn::logout(std::string_view account_id) {
  Permit permit(impl_->busy);
  if (!permit.held()) return std::unexpected(coded(TextCode::ChatgptSignOutDuringSignIn));
  const auto files = impl_->files();
  if (!files) return std::unexpected(coded(TextCode::ChatgptNoConfig));
  auto listed = chatgpt::accounts(*files);
  if (!listed) return std::unexpected(coded(TextCode::Detail, std::move(listed.error())));
  // Looked up before the logout, because the account may no longer be listed afterwards. It stays
  // empty for an unknown id, and then signed_out is not called.
  std::optional<std::string> provider;
  for (const auto& info : *listed) {
    if (info.account_id == account_id) provider = info.provider;
  }
  std::expected<bool, std::string> revoked;
  try {
    revoked = chatgpt::logout(*files, account_id);
  } catch (...) {
    return std::unexpected(coded(TextCode::ChatgptSignOutFailed));
  }
  if (!revoked) return std::unexpected(coded(TextCode::Detail, std::move(revoked.error())));
  if (provider && impl_->deps.signed_out) impl_->deps.signed_out(*provider);
  return *revoked;
}

// Each handler holds its own shared pointer, so the sign-in lives as long as the registry keeps
// the commands.
void register_chatgpt_commands(CommandRegistry& registry, std::shared_ptr<ChatgptSignIn> sign_in) {
  registry.add_typed<LoginArgs>("chatgpt_login", [sign_in](LoginArgs a) { return sign_in->login(a.accountId); });
  registry.add_typed<NoArgs>("chatgpt_cancel_login", [sign_in](NoArgs) { sign_in->cancel_login(); });
  registry.add_typed<NoArgs>("chatgpt_accounts", [sign_in](NoArgs) { return sign_in->accounts(); });
  registry.add_typed<AccountArgs>("chatgpt_models", [sign_in](AccountArgs a) { return sign_in->models(a.accountId); });
  registry.add_typed<AccountArgs>("chatgpt_logout", [sign_in](AccountArgs a) { return sign_in->logout(a.accountId); });
}

}  // namespace velkor::app::chatgpt_signin
