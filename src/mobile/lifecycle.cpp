/*
 * Runs one shared server slot: starting fills it, stopping empties it, and status reads combine it
 * with the token in memory and the configuration file. The command functions wrap start_server and
 * stop_server and record the outcome in the file once the action has succeeded. Each shared value
 * has its own lock, taken in a short scope, because the helpers called in between take the same
 * locks again. A replaced token goes to memory first, then to the open streams, then to the file.
 */
#include "mobile/lifecycle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "mobile/config.hpp"
#include "mobile/status_fields.hpp"
#include "utils/log.hpp"

namespace velkor::mobile {

namespace {

// The string is copied while the read guard still lives, so the caller gets its own text and holds
// no lock.
std::string read_token(const MobileHost& host) { return *host.token->read(); }

// Also one whose accept loop has ended: it answers nobody, and is replaced on the next start.
bool holds_server(MobileHost& host) {
  auto server = host.server->lock();
  return static_cast<bool>(*server);
}

// After the token in memory was replaced: the phones streaming with the old one are cut off too.
void end_old_streams(MobileHost& host) {
  // Holding the lock keeps the server from being replaced during the call, which only posts a
  // signal to each connection and does not wait for them.
  auto server = host.server->lock();
  if (*server) (*server)->token_changed();
}

}  // namespace

std::string masked_token(std::string_view token) {
  if (token.empty()) return {};
  // Only a token longer than four characters shows its end: "abcdef" gives "****cdef", while
  // "abcd" gives just "****", so a short one is not shown whole.
  return "****" + std::string(token.substr(token.size() > 4 ? token.size() - 4 : token.size()));
}

Json to_json(const MobileServerStatus& s) {
  // The mask goes on a copy, since callers such as command_start still need the full token in
  // their status.
  MobileServerStatus shown = s;
  shown.token = masked_token(s.token);
  return ::velkor::records::write_record<status_fields::kStatusRec>(shown);
}

// Connects a datagram socket towards the probe and reads back which local address the system chose
// for it. A failure at any step gives nothing, and the socket is closed on the way out.
std::optional<std::string> primary_lan_ip(std::string_view probe) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string probe_text(probe);
  if (::inet_pton(AF_INET, probe_text.c_str(), &target.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      const auto first_octet = ntohl(local.sin_addr.s_addr) >> 24;
      char text[INET_ADDRSTRLEN] = {};
      if (first_octet != 127 && local.sin_addr.s_addr != 0 &&
          ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
        out = text;
      }
    }
  }
  ::close(fd);
  return out;
}

std::expected<MobileServerStatus, std::string> start_server(MobileHost& host, std::uint16_t port, Exposure exposure) {
  const std::string wanted_address = exposure == Exposure::Lan ? "0.0.0.0" : "127.0.0.1";
  bool keep = false;
  {
    // The lock ends with this block: current_status and stop_server below lock the same slot.
    auto server = host.server->lock_checked();
    if (!server) return std::unexpected(server.error().to_string());
    if (**server && (**server)->serving()) {
      // A server already open to the network also satisfies a loopback request, so exposure is
      // widened here but not narrowed.
      keep = (**server)->open_to_network() || exposure == Exposure::LoopbackOnly;
    }
  }
  if (keep) return current_status(host);
  // Phone access turned on while the server only hosted plugin pages: it moves to all interfaces.
  if (holds_server(host)) {
    // Stopping comes first so the old server lets go of its port and the new one can bind the same
    // number.
    if (auto stopped = stop_server(host); !stopped) return std::unexpected(stopped.error());
  }
  std::string token;
  {
    // Held through the check, the generation and the save, so two starts at once cannot each make
    // a token.
    auto guard = host.token->lock_checked();
    if (!guard) return std::unexpected(guard.error().to_string());
    if ((*guard)->empty()) {
      **guard = generate_token();
      auto saved = update_config([&](MobileServerConfig& c) { c.token = **guard; }, host.config_path);
      if (!saved) return std::unexpected(saved.error());
      VLOG_INFO("[Mobile] 首次启用，已生成访问 token");
    }
    token = **guard;
  }
  // The context and join_events get the same channel, so what the application publishes reaches
  // the streams.
  auto channel = std::make_shared<EventChannel>(kEventChannelSlots);
  MobileCtx ctx;
  ctx.token = host.token;
  ctx.events = channel;
  ctx.pair_throttle = std::make_shared<PairThrottle>(*host.clock);
  ctx.pair_codes = std::make_shared<PairCodes>(*host.clock);
  ctx.config_path = host.config_path;
  if (host.fill_ctx) host.fill_ctx(ctx);
  MobileServerOptions options = host.options ? host.options() : MobileServerOptions{};
  // Set after options() has run, so these values win over whatever it returned.
  options.bind_address = wanted_address;
  options.port = port;
  options.fallback_port = host.fallback ? host.fallback->port() : 0;
  options.clock = host.clock;
  auto started = MobileServer::start(*host.runtime, std::move(options), std::move(ctx));
  if (!started) return std::unexpected(started.error());
  // Read before the server is moved into the slot. It can differ from the requested port when that
  // one was taken.
  const std::uint16_t bound = (*started)->port();
  {
    // Joined only once the server has started, so a failed start leaves no membership behind.
    auto joined = host.events_joined->lock_checked();
    if (!joined) return std::unexpected(joined.error().to_string());
    **joined = host.join_events ? host.join_events(channel) : nullptr;
  }
  std::unique_ptr<MobileServer> replaced;
  {
    auto server = host.server->lock_checked();
    if (!server) return std::unexpected(server.error().to_string());
    // What comes out is empty unless another start stored a server since the check above.
    replaced = std::exchange(**server, std::move(*started));
  }
  // Outside the lock: stopping waits for the old server's connections.
  replaced.reset();
  std::optional<std::string> lan_url;
  if (exposure == Exposure::Lan) {
    // Without a LAN address the start still succeeds, and the status just carries no URL.
    if (auto ip = primary_lan_ip(host.lan_probe)) lan_url = "http://" + *ip + ":" + std::to_string(bound);
  }
  if (lan_url) {
    VLOG_INFO("[Mobile] server 监听 {}:{}（局域网入口 {}）", wanted_address, bound, *lan_url);
  } else {
    VLOG_INFO("[Mobile] server 监听 {}:{}", wanted_address, bound);
  }
  const auto config = load_config(host.config_path);
  return MobileServerStatus{.running = true,
                            .port = bound,
                            .token = std::move(token),
                            .lan_url = std::move(lan_url),
                            .password_set = !config.password_hash.empty(),
                            .listen_all = exposure == Exposure::Lan};
}

std::expected<void, std::string> stop_server(MobileHost& host) {
  std::unique_ptr<MobileServer> taken;
  {
    auto server = host.server->lock_checked();
    if (!server) return std::unexpected(server.error().to_string());
    // Emptying the slot first makes status reads report a stopped server while the connections are
    // still winding down.
    taken = std::move(**server);
  }
  std::shared_ptr<void> left;  // let go of outside the lock
  {
    auto joined = host.events_joined->lock_checked();
    if (!joined) return std::unexpected(joined.error().to_string());
    left = std::exchange(**joined, nullptr);
  }
  // The membership goes before the server stops, and stop() runs without either lock because it
  // may wait for connections.
  left.reset();
  if (taken) taken->stop();
  return {};
}

MobileServerStatus current_status(MobileHost& host) {
  MobileServerStatus s;
  bool on_lan = false;
  std::uint16_t bound = 0;
  {
    // Running, exposure and port are read under one lock, so they describe the same server.
    auto server = host.server->lock();
    s.running = *server && (*server)->serving();
    on_lan = s.running && (*server)->open_to_network();
    if (s.running) bound = (*server)->port();
  }
  s.token = read_token(host);
  const auto config = load_config(host.config_path);
  // The port phones reach: the bound one while running (the configured one may have been taken).
  s.port = bound != 0 ? bound : config.port;
  s.password_set = !config.password_hash.empty();
  s.listen_all = on_lan;
  if (on_lan) {
    if (auto ip = primary_lan_ip(host.lan_probe)) s.lan_url = "http://" + *ip + ":" + std::to_string(s.port);
  }
  return s;
}

FallbackPort::~FallbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t FallbackPort::port() {
  // Two first calls at once would otherwise each bind a port, and one descriptor would be lost.
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) return port_;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int on = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system choose; getsockname below tells which one it gave.
  any.sin_port = 0;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Address reuse has to be set before bind, or the server could not later bind beside this
  // socket. The chain stops at the first failing call.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    // Logged before close, which may change errno.
    VLOG_WARN("[Mobile] 备用端口预留失败: {}", std::strerror(errno));
    ::close(fd);
    return 0;
  }
  fd_ = fd;
  port_ = ntohs(bound.sin_port);
  return port_;
}

std::vector<std::uint16_t> local_ports(MobileHost& host) {
  std::vector<std::uint16_t> ports = {load_config(host.config_path).port};
  auto add = [&](std::uint16_t port) {
    // Skips 0 (no fallback could be held) and repeats: configured 9000, fallback 41000 and a
    // server on 41000 give {9000, 41000}.
    if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  };
  if (host.fallback) add(host.fallback->port());
  auto server = host.server->lock();
  if (*server) add((*server)->port());
  return ports;
}

std::expected<std::string, std::string> regenerate_token(MobileHost& host) {
  std::string token = generate_token();
  {
    auto guard = host.token->lock_checked();
    if (!guard) return std::unexpected(guard.error().to_string());
    **guard = token;
  }
  // Must follow the replacement, since each stream's token is checked against the one now in
  // memory.
  end_old_streams(host);
  auto saved = update_config([&](MobileServerConfig& c) { c.token = token; }, host.config_path);
  if (!saved) return std::unexpected(saved.error());
  VLOG_INFO("[Mobile] token 已重新生成");
  return token;
}

std::expected<void, std::string> set_password(MobileHost& host, std::string_view password) {
  if (auto rule = password_rule_error(password)) return std::unexpected(*rule);
  const auto config = load_config(host.config_path);
  // The same password, also in the form an older version stored (the next pairing with it stores the new
  // form), keeps the paired phones.
  if (!config.password_hash.empty() && verify_password(password, config.password_hash) != PasswordMatch::No) {
    VLOG_INFO("[Mobile] 配对密码未变化，token 保持不变");
    return {};
  }
  // Hashed before the token is touched, so a hashing failure leaves the paired phones as they
  // were.
  auto hashed = hash_password(password);
  if (!hashed) return std::unexpected(hashed.error());
  std::string token = generate_token();
  {
    auto guard = host.token->lock_checked();
    if (!guard) return std::unexpected(guard.error().to_string());
    **guard = token;
  }
  end_old_streams(host);
  // Hash and token go into one update, so the file does not pair the new password with the old
  // token.
  auto saved = update_config(
      [&](MobileServerConfig& c) {
        c.password_hash = *hashed;
        c.token = token;
      },
      host.config_path);
  if (!saved) return std::unexpected(saved.error());
  VLOG_INFO("[Mobile] 配对密码已设置，token 已重签");
  return {};
}

std::expected<MobileServerStatus, std::string> command_start(MobileHost& host, std::optional<std::uint16_t> port) {
  const auto config = load_config(host.config_path);
  auto status = start_server(host, port.value_or(config.port), Exposure::Lan);
  if (!status) return status;
  // Reached only after a successful start, so a failed one does not turn phone access on.
  auto saved = update_config(
      [&](MobileServerConfig& c) {
        c.enabled = true;
        // The bound port is stored: if 9000 was asked for but 41000 was bound, the next start
        // tries 41000.
        c.port = status->port;
        c.token = status->token;
      },
      host.config_path);
  if (!saved) return std::unexpected(saved.error());
  return status;
}

std::expected<MobileServerStatus, std::string> command_ensure(MobileHost& host) {
  const auto config = load_config(host.config_path);
  // Plugin pages need the server even when phone access is off; the network sees it only when it is on.
  return start_server(host, config.port, config.enabled ? Exposure::Lan : Exposure::LoopbackOnly);
}

std::expected<void, std::string> command_stop(MobileHost& host) {
  if (auto stopped = stop_server(host); !stopped) return stopped;
  // Only the flag changes; port, token and password stay for the next start.
  auto saved = update_config([](MobileServerConfig& c) { c.enabled = false; }, host.config_path);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

void autostart(MobileHost& host) {
  const auto config = load_config(host.config_path);
  if (!config.enabled) return;
  // Unlike command_start this writes no port back, so a fallback taken here leaves the configured
  // port to be tried next time.
  auto status = start_server(host, config.port, Exposure::Lan);
  if (!status) {
    VLOG_WARN("[Mobile] 自动恢复启动失败（优雅降级，不影响应用）: {}", status.error());
    return;
  }
  VLOG_INFO("[Mobile] 配置 enabled=true，已自动恢复启动（端口 {}）", status->port);
}

}  // namespace velkor::mobile
