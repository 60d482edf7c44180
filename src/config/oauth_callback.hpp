#pragma once
// The one-shot loopback server that receives a sign-in's redirect. The caller binds the listener first
// (so it knows the port for the redirect URI), then starts the server on it: one GET path, the first
// request carrying the expected `state` is handed to the one waiter (200), later ones get 409, a wrong
// or missing state 400. The waiter stops the server; its port is free again within a second, also while
// a browser holds a connection open.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "config/oauth_login.hpp"

namespace velkor {
class Runtime;
}

namespace velkor::config::oauth {

inline constexpr std::chrono::seconds kCallbackWait{300};
// How long a stopped server lets open connections finish before they are closed.
inline constexpr std::chrono::milliseconds kCallbackStopGrace{1000};

// A TCP listener bound on 127.0.0.1.
class CallbackListener {
 public:
  // Port 0 lets the system choose. The error is the system's text.
  [[nodiscard]] static std::expected<CallbackListener, std::string> bind(Runtime& runtime, std::uint16_t port);
  CallbackListener(CallbackListener&&) noexcept;
  CallbackListener& operator=(CallbackListener&&) noexcept;
  ~CallbackListener();

  // The bound port, or the system's error text.
  [[nodiscard]] std::expected<std::uint16_t, std::string> port() const;

 private:
  friend class Callback;
  struct Impl;
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Callback {
 public:
  // Serves `path` on the listener at once, on the runtime's workers. Cannot fail.
  static Callback start(CallbackListener listener, std::string path, std::string expected_state);
  Callback(Callback&&) noexcept;
  Callback& operator=(Callback&&) noexcept;
  // A callback dropped without wait() stops its server the same way.
  ~Callback();

  // Blocks the calling thread (never a runtime worker) until the accepted redirect's parameters arrive,
  // `timeout` passes ("OAuth sign-in timed out"), `cancel` is stopped ("OAuth sign-in cancelled") or the
  // server ends first ("OAuth callback interrupted"). The server has stopped when it returns.
  [[nodiscard]] OAuthValue<QueryParams> wait(std::chrono::milliseconds timeout, std::stop_token cancel);

 private:
  struct Impl;
  explicit Callback(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::config::oauth
