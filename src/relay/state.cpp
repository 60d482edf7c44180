#define VLOG_TARGET "velkor::relay"
#include "relay/state.hpp"

#include <algorithm>
#include <cmath>

#include "core/texts.hpp"
#include "utils/log.hpp"
#include "utils/overloaded.hpp"

namespace velkor::relay {

Json to_json(const ChannelState& state) {
  Json j = Json::object();
  std::visit(Overloaded{[&](const Connected&) { j["status"] = "connected"; },
                        [&](const Retrying& r) {
                          j["status"] = "retrying";
                          j["since"] = r.since;
                          j["attempts"] = r.attempts;
                          j["last_error"] = r.last_error;
                        },
                        [&](const Fault& f) {
                          j["status"] = "fault";
                          j["reason"] = f.reason;
                        },
                        [&](const Disabled&) { j["status"] = "disabled"; }},
             state);
  return j;
}

Json to_json(const RelayConnState& state) {
  Json j = Json::object();
  j["relay"] = to_json(state.relay);
  j["tunnel"] = to_json(state.tunnel);
  return j;
}

void RelayStateStore::set(Channel channel, ChannelState state) {
  update(channel, [&](const ChannelState&) { return std::move(state); });
}

RelayConnState RelayStateStore::get() const { return *states_.read(); }

std::uint64_t unix_seconds(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Backoff Backoff::start(const Clock& clock) {
  Backoff b;
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() >= 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    b.jitter = (static_cast<std::uint64_t>(secs.count()) ^ static_cast<std::uint64_t>(nanos)) | 1U;
  }
  return b;
}

void Backoff::reset() {
  delay = kFirstDelay;
  failures = 0;
  fault_latch = false;
  warned = false;
}

std::chrono::milliseconds register_failure(RelayStateStore& store, Channel channel, std::string_view tag,
                                           Backoff& backoff, bool fault, const std::string& text,
                                           const Clock& clock) {
  using std::chrono::milliseconds;
  if (backoff.failures != UINT32_MAX) ++backoff.failures;
  const std::uint32_t n = backoff.failures;
  const bool was_latched = backoff.fault_latch;

  milliseconds base;
  if (fault) {
    backoff.fault_latch = true;
    base = kMaxBackoff;
  } else if (backoff.fault_latch) {
    base = kMaxBackoff;
  } else {
    backoff.delay = std::min<milliseconds>(backoff.delay * 2, kMaxBackoff);
    base = backoff.delay;
  }

  // xorshift64: cheap, seeded per loop, enough to keep many desktops from retrying in step.
  std::uint64_t x = backoff.jitter;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  backoff.jitter = x;
  const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
  const double factor = 1.0 + (u - 0.5) * 0.4;
  const auto scaled = static_cast<std::int64_t>(std::llround(static_cast<double>(base.count()) * factor));
  const milliseconds wait = std::min<milliseconds>(milliseconds(std::max<std::int64_t>(scaled, 1)), kMaxBackoff);

  if (fault) {
    store.set(channel, Fault{render(TextCode::RelayConfigOrAuthFault, {text})});
  } else if (n >= kFaultStreak) {
    store.set(channel, Fault{render(TextCode::RelayFailureStreak, {std::to_string(n), text})});
  } else {
    const std::uint64_t now = unix_seconds(clock);
    store.update(channel, [&](const ChannelState& old) -> ChannelState {
      const auto* retrying = std::get_if<Retrying>(&old);
      return Retrying{.last_error = text, .since = retrying != nullptr ? retrying->since : now, .attempts = n};
    });
  }

  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (n == 1) {
    VLOG_WARN("{} 连接失败: {}（{}s 后重试）", tag, text, secs);
  } else if (n == 2) {
    VLOG_INFO("{} 持续失败，进入静默重试（详情降 debug，实时状态见移动端页面）", tag);
    VLOG_DEBUG("{} 第 {} 次连接失败: {}（{}s 后重试）", tag, n, text, secs);
  } else {
    VLOG_DEBUG("{} 第 {} 次连接失败: {}（{}s 后重试）", tag, n, text, secs);
  }
  if (fault && !was_latched) {
    VLOG_WARN("{} 配置/鉴权类错误（{}），已切 60s 慢档探测，请检查 relay_client.json", tag, text);
    backoff.warned = true;
  } else if (n >= kFaultStreak && !backoff.warned) {
    VLOG_WARN("{} 连续 {} 次连接失败，进入故障态（探测不停止，按退避档位继续重试）", tag, n);
    backoff.warned = true;
  }
  return wait;
}

std::string ConnectError::summary() const {
  if (kind == Kind::WebSocket && http_status) return fmt::format("HTTP {}", *http_status);
  return message;
}

bool ConnectError::is_fault() const {
  if (kind == Kind::Setup) return true;
  return kind == Kind::WebSocket && http_status && *http_status >= 400 && *http_status <= 499;
}

}  // namespace velkor::relay
