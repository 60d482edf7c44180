/*
 * Runs browser sign-ins for OAuth providers and reports or clears their signed-in state. begin()
 * binds a local callback port, prepares the attempt, registers a pending session and returns the
 * authorization address at once; a background thread then waits for the callback, exchanges the
 * code, stores the tokens and emits a result event. At most one session per provider is pending,
 * and a newer sign-in or a sign-out cancels it through its stop source. The sessions mutex covers
 * both the cancel test and the token write, which keeps a cancelled sign-in from storing tokens.
 */
#include "app/oauth_signin.hpp"

#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/auth_state.hpp"
#include "config/config_file.hpp"
#include "config/oauth_fields.hpp"
#include "config/oauth_store.hpp"
#include "core/command_registry.hpp"
#include "utils/log.hpp"

namespace velkor::app::oauth_signin {

namespace fs = std::filesystem;
using config::oauth::OAuthValue;

namespace {

struct ProviderArgs {
  std::string provider;
  // Names the one argument that all three commands take and ties it to its field for add_typed().
  static constexpr auto kArgs = std::tuple{command_arg("provider", &ProviderArgs::provider)};
};

// Used twice in begin(), in the redirect address and for the callback listener; the two have to
// agree or the browser's return is not recognised.
constexpr std::string_view kCallbackPath = "/callback";

}  // namespace

// The order of the tests matters: configuration first, then the access token, then the refresh
// token, and the expiry only when there is nothing to refresh with.
OauthStatus status_of(const config::ProviderOAuth& oauth, std::int64_t now_secs) {
  OauthStatus status;
  status.configured = oauth.config_complete();
  status.logged_in = !oauth.access_token.empty();
  status.expires_at = oauth.expires_at;
  // Without a complete configuration no login is asked for, since begin() would refuse it anyway.
  if (!status.configured) status.needs_login = false;
  else if (!status.logged_in) status.needs_login = true;
  else if (!oauth.refresh_token.empty()) status.needs_login = false;
  else {
    // Without a refresh token the access token cannot be renewed, so an unknown expiry counts as
    // needing a login, and so does one closer than the margin. With an expiry of 1000 and a margin
    // of, say, 60, a login is needed from 940 on. The saturating sum keeps an extreme stored
    // expiry from overflowing.
    status.needs_login = !oauth.expires_at ||
                         now_secs >= config::oauth::saturating_add(*oauth.expires_at, -config::oauth::kRefreshMarginSecs);
  }
  return status;
}

// The tokens themselves are not copied; the summary tells of them only through the status.
OauthSummaryDto OauthSummaryDto::from_oauth(const config::ProviderOAuth& oauth, std::int64_t now_secs) {
  return OauthSummaryDto{.status = status_of(oauth, now_secs),
                         .authorize_url = oauth.authorize_url,
                         .token_url = oauth.token_url,
                         .client_id = oauth.client_id,
                         .scopes = oauth.scopes,
                         .use_pkce = oauth.use_pkce,
                         .redirect_port = oauth.redirect_port};
}

void to_json(Json& j, const OauthSummaryDto& summary) {
  // The status is written first and the remaining keys are added to the object it leaves in j.
  to_json(j, summary.status);
  j["authorize_url"] = summary.authorize_url;
  j["token_url"] = summary.token_url;
  j["client_id"] = summary.client_id;
  j["scopes"] = summary.scopes;
  j["use_pkce"] = summary.use_pkce;
  // An absent port is written as null, so the key is there in either case.
  j["redirect_port"] = summary.redirect_port ? Json(*summary.redirect_port) : Json(nullptr);
}

namespace {
// An account segment's tokens live in its account store: its signed-in state comes from there.
void apply_account_state(OauthStatus& status, const fs::path& config_path, std::string_view provider) {
  // Replaces what status_of() worked out from the segment's own token fields, so it has to run
  // after it.
  config::AuthStateCache auth;
  status.logged_in = auth.provider_auth(config_path, provider).session_available;
  status.needs_login = !status.logged_in;
}
}  // namespace

std::optional<OauthSummaryDto> read_oauth_summary(const config::ConfigLocation& where, std::string_view provider) {
  // No configuration path and no OAuth segment for the provider both answer none; the caller
  // cannot tell them apart.
  const auto config_path = config::get_config_path(where);
  if (!config_path) return std::nullopt;
  const auto oauth = config::oauth::read_oauth_segment(*config_path, provider, where.vault_key);
  if (!oauth) return std::nullopt;
  OauthSummaryDto summary = OauthSummaryDto::from_oauth(*oauth, config::oauth::now_unix());
  if (oauth->account_ref) apply_account_state(summary.status, *config_path, provider);
  return summary;
}

// One pending sign-in: its own cancel switch and the number that tells its entry from a later one's.
struct LoginSession {
  // 0 marks a session not yet registered: next_id starts at 1, so no entry in the map has it.
  std::uint64_t id = 0;
  std::stop_source cancel;
};

// Held by a shared pointer that each background task copies, so the state outlives the task's last
// use of it.
struct SignIns::Impl {
  explicit Impl(SignInDeps d) : deps(std::move(d)) {}

  SignInDeps deps;
  // Guards sessions and next_id, and is held during the token write in finish().
  mutable std::mutex sessions_mutex;
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, LoginSession, std::less<>> sessions;
  std::uint64_t next_id = 1;

  // Guards the task list alone. finish() does not take it, so a running sign-in does not hold up
  // launch().
  std::mutex tasks_mutex;
  std::vector<std::jthread> tasks;
  bool closing = false;

  // Either way the payload has all three keys; a success carries "ok": true and "error": null. A
  // failed send is only logged, because the tokens are stored, or the sign-in has failed, by then.
  void emit_result(std::string_view provider, const std::optional<std::string>& error) {
    Json payload = Json::object();
    payload["provider"] = provider;
    payload["ok"] = !error.has_value();
    payload["error"] = error ? Json(*error) : Json(nullptr);
    if (deps.emit) {
      if (auto sent = deps.emit(kLoginResultEvent, payload.dump()); !sent) {
        VLOG_WARN("[oauth] {} 结果事件发送失败: {}", provider, sent.error().to_string());
      }
    }
    VLOG_INFO("[oauth] {} sign-in {}", provider, error ? "failed" : "succeeded");
  }

  // The background half of a sign-in, on a thread of its own (never a runtime worker).
  void finish(const fs::path& config_path, const std::string& provider, std::uint64_t id, std::stop_token cancel,
              config::oauth::LoginAttempt attempt, config::oauth::Callback callback) {
    // Blocks until the browser returns, the wait runs out or the token is cancelled.
    auto params = callback.wait(deps.callback_wait, cancel);
    // A cancelled sign-in ends without an event. Whoever cancelled it has already removed or
    // replaced its entry, so there is nothing to tidy up.
    if (cancel.stop_requested()) return;

    std::optional<std::string> failure;
    if (!params) {
      failure = std::move(params.error());
    } else {
      // A lambda, so that each step can leave early with its error and all of them end in the one
      // failure text. The exchange runs before the lock is taken: a slow token endpoint would
      // otherwise block the sign-ins of other providers.
      auto stored = [&]() -> config::oauth::OAuthResult {
        auto grant = attempt.callback(*params);
        if (!grant) return std::unexpected(std::move(grant.error()));
        auto exchanged = attempt.exchange(grant->client_id, grant->code);
        if (!exchanged) return std::unexpected(std::move(exchanged.error()));
        // The cancel test and the write are one critical section: a sign-out that got the lock first has
        // cancelled this sign-in, and one that comes later finds the tokens written and clears them.
        std::lock_guard lock(sessions_mutex);
        // This text does not reach the event, as the cancel test after the attempt returns first.
        if (cancel.stop_requested()) return std::unexpected(std::string("OAuth sign-in cancelled"));
        return config::oauth::write_oauth_session(deps.where, config_path, provider, attempt.config(), grant->client_id,
                                                  std::move(exchanged->tokens), config::oauth::now_unix());
      };
      // An exception that left the thread's function would end the program; here it becomes an
      // ordinary failed result.
      try {
        if (auto done = stored(); !done) failure = std::move(done.error());
      } catch (...) {
        failure = "OAuth sign-in task failed";
      }
    }
    {
      std::lock_guard lock(sessions_mutex);
      // Asked again, because a sign-out or a newer sign-in may have come after the write; the
      // result is then no longer of interest.
      if (cancel.stop_requested()) return;
      // Only this sign-in's own entry: a newer one of the same provider keeps its place.
      if (auto it = sessions.find(provider); it != sessions.end() && it->second.id == id) sessions.erase(it);
    }
    // Sent after the lock is released, so a receiver that calls back into begin() or status() does
    // not deadlock.
    emit_result(provider, failure);
  }

  // std::function takes only copyable callables, which shapes what begin() may capture in its
  // task.
  void launch(std::function<void()> job) {
    std::lock_guard lock(tasks_mutex);
    // Finished tasks are joined here, so the list holds only the live ones and a few just ended.
    std::erase_if(tasks, [](std::jthread& t) { return !t.joinable(); });
    tasks.emplace_back(std::move(job));
  }
};

SignIns::SignIns(SignInDeps deps) : impl_(std::make_shared<Impl>(std::move(deps))) {}

// Order matters: the sessions are cancelled before the threads are joined, or the join could last
// as long as the whole callback wait.
SignIns::~SignIns() {
  {
    std::lock_guard lock(impl_->sessions_mutex);
    for (auto& [name, session] : impl_->sessions) session.cancel.request_stop();
    impl_->sessions.clear();
  }
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(impl_->tasks_mutex);
    // Taken out under the lock and joined without it. No mutex may be held during the join, since
    // finish() needs the sessions mutex to come to its end.
    tasks.swap(impl_->tasks);
  }
  tasks.clear();  // joins
}

bool SignIns::cancel_existing_session(std::string_view provider) {
  std::lock_guard lock(impl_->sessions_mutex);
  const auto it = impl_->sessions.find(provider);
  if (it == impl_->sessions.end()) return false;
  // The stop state is shared with the token the thread holds, so the request still reaches it
  // after the entry is erased.
  it->second.cancel.request_stop();
  impl_->sessions.erase(it);
  return true;
}

// True from the registration in begin() until finish() removes the entry or something cancels it.
bool SignIns::pending(std::string_view provider) const {
  std::lock_guard lock(impl_->sessions_mutex);
  return impl_->sessions.contains(provider);
}

void to_json(Json& j, const OauthBegun& begun) {
  j = ::velkor::records::write_record<config::oauth_fields::kStartRec>(begun);
}

// Everything that can be refused is checked before a session is registered, so a failing begin()
// leaves an earlier sign-in of the provider running.
std::expected<OauthBegun, CodedError> SignIns::begin(std::string_view provider) {
  const auto config_path = config::get_config_path(impl_->deps.where);
  if (!config_path) return std::unexpected(coded(TextCode::OauthNoConfigFile));
  const auto settings = config::oauth::read_oauth_segment(*config_path, provider, impl_->deps.where.vault_key);
  if (!settings) {
    return std::unexpected(coded(TextCode::OauthNotConfigured, provider));
  }
  if (!settings->config_complete()) {
    return std::unexpected(coded(TextCode::OauthIncomplete));
  }

  // Port 0 asks the system for a free port. A configured port is taken as it is and not swapped
  // for another when it is busy, because the redirect address registered with the provider may
  // depend on it.
  const std::uint16_t wanted = settings->redirect_port.value_or(0);
  // Bound before the login is prepared, as the redirect address needs the actual port.
  auto listener = config::oauth::CallbackListener::bind(*impl_->deps.runtime, wanted);
  if (!listener) {
    if (wanted != 0) return std::unexpected(coded(TextCode::OauthPortTaken, std::to_string(wanted), listener.error()));
    return std::unexpected(coded(TextCode::OauthPortNotAllocated, listener.error()));
  }
  // Read back from the listener, since with 0 requested only the listener knows which port it got.
  auto port = listener->port();
  if (!port) return std::unexpected(coded(TextCode::OauthPortUnread, port.error()));

  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", *port, kCallbackPath);
  auto attempt = config::oauth::prepare_login(impl_->deps.where, *config_path, provider, redirect_uri);
  if (!attempt) return std::unexpected(coded(TextCode::Detail, std::move(attempt.error())));
  // Copied out now, because attempt is moved into the task before the function returns.
  const std::string authorize_url = attempt->authorization_url();

  LoginSession session;
  // Taken before the session moves into the map; the thread watches this token and not the map
  // entry.
  std::stop_token cancel = session.cancel.get_token();
  std::uint64_t id = 0;
  {
    // Cancelling the earlier sign-in and registering this one happen together: no other sign-in of the
    // provider can slip in between and be left uncancelled.
    std::lock_guard lock(impl_->sessions_mutex);
    // The number lets finish() recognise its own entry. If sign-in 1 is replaced by sign-in 2, the
    // first one finds id 2 in the map and leaves it alone.
    id = impl_->next_id++;
    session.id = id;
    if (auto it = impl_->sessions.find(provider); it != impl_->sessions.end()) {
      it->second.cancel.request_stop();
      // Assigning drops the old stop source, so its stop has to be requested before this line.
      it->second = std::move(session);
    } else {
      impl_->sessions.emplace(std::string(provider), std::move(session));
    }
  }

  // Given the attempt's state value, which ties the browser's return to this sign-in. It is read
  // here, before attempt is moved away.
  auto callback = config::oauth::Callback::start(std::move(*listener), std::string(kCallbackPath), attempt->state());
  // The callback sits in a shared pointer because launch() stores the task as a std::function,
  // which needs a copyable closure. The lambda is mutable so that both captures can be moved out
  // on its single run.
  auto task = [impl = impl_, path = *config_path, name = std::string(provider), id, cancel,
               attempt = std::move(*attempt), callback = std::make_shared<config::oauth::Callback>(std::move(callback))]() mutable {
    impl->finish(path, name, id, cancel, std::move(attempt), std::move(*callback));
  };
  impl_->launch(std::move(task));

  // Returned while the sign-in is still pending; its end is told by the kLoginResultEvent event.
  return OauthBegun{{.authorize_url = authorize_url, .port = *port}};
}

std::expected<OauthStatus, CodedError> SignIns::status(std::string_view provider) const {
  const auto config_path = config::get_config_path(impl_->deps.where);
  if (!config_path) return std::unexpected(coded(TextCode::OauthNoConfig));
  const auto oauth = config::oauth::read_oauth_segment(*config_path, provider, impl_->deps.where.vault_key);
  // A provider without an OAuth segment is no error: it gets the default status.
  if (!oauth) return OauthStatus{};
  OauthStatus status = status_of(*oauth, config::oauth::now_unix());
  if (oauth->account_ref) {
    apply_account_state(status, *config_path, provider);
    // The expiry read from the segment does not describe an account session, so none is reported.
    status.expires_at.reset();
  }
  return status;
}

std::expected<void, CodedError> SignIns::logout(std::string_view provider) {
  // First, and whatever follows: a sign-in still waiting must never store tokens after the sign-out.
  (void)cancel_existing_session(provider);
  // From here on a failure is returned, yet the pending sign-in stays cancelled.
  const auto config_path = config::get_config_path(impl_->deps.where);
  if (!config_path) return std::unexpected(coded(TextCode::OauthNoConfig));
  auto cleared = config::oauth::clear_oauth_tokens(impl_->deps.where, *config_path, provider);
  if (!cleared) return std::unexpected(coded(TextCode::Detail, std::move(cleared.error())));
  // The outcome of the revocation changes only the log line: the local tokens are gone in all
  // three cases, and the sign-out counts as done.
  switch (*cleared) {
    case config::oauth::Revocation::Confirmed:
      VLOG_INFO("[oauth] {} 已登出（令牌已清空，刷新令牌已在服务端撤销）", provider);
      break;
    case config::oauth::Revocation::Failed:
      VLOG_WARN("[oauth] {} 已登出（令牌已清空；服务端未确认撤销刷新令牌）", provider);
      break;
    case config::oauth::Revocation::NotOffered:
      VLOG_INFO("[oauth] {} 已登出（令牌已清空）", provider);
      break;
  }
  return {};
}

// Each handler copies the shared pointer, so the sign-ins live at least as long as the registered
// commands.
void register_oauth_commands(CommandRegistry& registry, std::shared_ptr<SignIns> sign_ins) {
  registry.add_typed<ProviderArgs>("oauth_begin", [sign_ins](ProviderArgs a) { return sign_ins->begin(a.provider); });
  registry.add_typed<ProviderArgs>("oauth_status", [sign_ins](ProviderArgs a) { return sign_ins->status(a.provider); });
  registry.add_typed<ProviderArgs>("oauth_logout", [sign_ins](ProviderArgs a) { return sign_ins->logout(a.provider); });
}

}  // namespace velkor::app::oauth_signin
