#define VLOG_TARGET "velkor_browser::client"
// The user's own browser: attach through its /json/version answer, and the self-heal that follows it to
// another port after a restart.

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "browser/cdp_commands.hpp"
#include "browser/client.hpp"
#include "browser/devtools_port.hpp"
#include "browser/process_scan.hpp"
#include "net/http_client.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"

namespace velkor::browser {

namespace fs = std::filesystem;

namespace {

// The HTTP layer blocks its thread; its calls run here, never on the runtime's workers.
BlockingPool& http_pool() {
  static BlockingPool pool(4, 64);
  return pool;
}

// GET `url` with no proxy at all (the proxy variables are never read), bounded by `budget`.
awaitable<Result<net::HttpResult<net::HttpResponse>>> get_without_proxy(std::string url,
                                                                        std::chrono::milliseconds budget) {
  // Made here rather than on the pool: the HTTP layer's one-time set-up keeps per-thread state, which the
  // pool's long-lived threads would hold to the end of the process.
  auto client = std::make_shared<const net::HttpClient>();
  auto fetch = [client, url = std::move(url), budget]() -> net::HttpResult<net::HttpResponse> {
    net::HttpOptions options;
    options.connect_timeout = budget;
    options.total_timeout = budget;
    options.max_body_bytes = 1 << 20;  // a version answer is a few hundred bytes
    options.proxy = std::nullopt;
    return client->send(net::HttpRequest{.url = url}, options);
  };
  return run_blocking(http_pool(), std::move(fetch));
}

// The host of "scheme://[user@]host[:port][/...]", lower case, IPv6 without brackets.
std::optional<std::string> host_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return ascii::lower(host);
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}


// A profile folder as compared with another: its canonical form, or its lexical one where that cannot be had.
fs::path comparable_profile_path(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}
}  // namespace

std::expected<JsonVersion, std::string> read_json_version(std::string_view body) {
  auto parsed = parse_cdp_json(body, 64);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  JsonVersion out{std::nullopt, "unknown"};
  if (!parsed->is_object()) return out;
  if (auto ws = parsed->find("webSocketDebuggerUrl"); ws != parsed->end() && ws->is_string()) {
    out.ws_url = ws->get<std::string>();
  }
  // An empty product name says no more than a missing one.
  if (auto product = parsed->find("Browser");
      product != parsed->end() && product->is_string() && !product->get_ref<const std::string&>().empty()) {
    out.browser = product->get<std::string>();
  }
  return out;
}

bool same_endpoint_host(std::string_view endpoint, std::string_view ws_url) {
  const auto a = host_of(endpoint);
  const auto b = host_of(ws_url);
  if (!a || !b) return false;
  return *a == *b || (is_loopback_host(*a) && is_loopback_host(*b));
}

std::string attach_failure_message(std::string_view address, const std::optional<ExternalIdentity>& identity,
                                   const std::optional<ExternalHeal>& heal) {
  if (!identity) {
    return fmt::format(
        "无法连接已配置的外部浏览器（{}）。该配置缺少浏览器身份信息，无法自动恢复。请让用户到 Velkor 设置页的「浏览器执行环境」中"
        "重新检测并选择目标浏览器窗口——重新选择后连接即可恢复。不要切换到内置浏览器、不要盲目重试。",
        address);
  }
  if (heal && heal->kind == ExternalHeal::Kind::NotRunning) {
    return fmt::format(
        "指纹浏览器「{}」当前没有运行中的窗口。请让用户在指纹浏览器平台中打开该窗口——窗口打开后连接会自动恢复。不要切换浏览器、"
        "不要修改配置、不要盲目重试。",
        identity->name);
  }
  return fmt::format(
      "指纹浏览器「{}」的窗口进程正在运行，但调试端口无响应。请让用户在指纹浏览器平台中关闭并重新打开该窗口（确认调试端口已开启）"
      "——窗口重开后连接会自动恢复。不要切换浏览器、不要修改配置。",
      identity->name);
}

awaitable<std::optional<std::string>> probe_cdp_version(std::string base) {
  auto op = get_without_proxy(base + "/json/version", kVersionProbeBudget);
  auto answer = co_await std::move(op);
  if (!answer || !*answer) co_return std::nullopt;
  const auto& response = **answer;
  if (response.status < 200 || response.status > 299) co_return std::nullopt;
  auto version = read_json_version(response.body);
  if (!version || !version->ws_url) co_return std::nullopt;
  co_return version->browser;
}

awaitable<ExternalHeal> heal_external_endpoint(ExternalIdentity identity, fs::path proc) {
  auto processes = find_identity_processes(identity.exe_path, proc);
  if (identity.user_data_dir) {
    // Another profile of the same platform is another account: only this identity's own profile counts.
    const fs::path own = comparable_profile_path(*identity.user_data_dir);
    std::erase_if(processes, [&](const PortAndDir& p) {
      return !p.user_data_dir || p.user_data_dir->empty() || comparable_profile_path(*p.user_data_dir) != own;
    });
  }
  if (processes.empty()) co_return ExternalHeal{ExternalHeal::Kind::NotRunning, {}};
  std::vector<std::uint16_t> ports;
  for (const auto& p : processes) {
    if (!p.port) continue;
    std::optional<fs::path> dir = p.user_data_dir;
    if (!dir && identity.user_data_dir) dir = fs::path(*identity.user_data_dir);
    const auto port = resolve_debug_port(*p.port, dir);
    if (!port) continue;
    if (std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
  }
  for (const std::uint16_t port : ports) {
    std::string base = fmt::format("http://127.0.0.1:{}", port);
    auto probe = probe_cdp_version(base);
    if (co_await std::move(probe)) co_return ExternalHeal{ExternalHeal::Kind::Healed, std::move(base)};
  }
  co_return ExternalHeal{ExternalHeal::Kind::PortUnresponsive, {}};
}

awaitable<BrowserResult<void>> BrowserClient::try_attach_external(std::string address) {
  auto op = get_without_proxy(address + "/json/version", kExternalVersionBudget);
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(BrowserError::launch("http client build failed: " + answer.error().to_string()));
  if (!*answer) {
    const auto& e = answer->error();
    if (e.is_timeout()) {
      co_return std::unexpected(BrowserError::launch(fmt::format(
          "external browser at {} did not answer /json/version within 5s — is it running with --remote-debugging-port?",
          address)));
    }
    if (e.kind() != net::HttpErrorKind::Status) {
      co_return std::unexpected(BrowserError::launch(fmt::format(
          "external browser at {} unreachable: {} — start it with --remote-debugging-port and check "
          "VELKOR_MCP_BROWSER_CDP_URL",
          address, e.to_string())));
    }
  }
  // An error status still has its body read: what the endpoint said decides the text.
  const std::string& body = *answer ? (*answer)->body : answer->error().body();
  auto version = read_json_version(body);
  if (!version) co_return std::unexpected(BrowserError::launch(fmt::format("{}/json/version: invalid JSON: {}", address, version.error())));
  if (!version->ws_url) co_return std::unexpected(BrowserError::launch(fmt::format("{}/json/version: missing webSocketDebuggerUrl", address)));
  if (!same_endpoint_host(address, *version->ws_url)) {
    co_return std::unexpected(BrowserError::launch(fmt::format(
        "{}/json/version: webSocketDebuggerUrl {} is not on the endpoint's host; refusing to connect there", address,
        *version->ws_url)));
  }
  auto connect = connect_and_pump(*version->ws_url, handler_config, kExternalConnectBudget);
  auto connected = co_await std::move(connect);
  if (!connected) {
    if (connected.error().kind() == CdpError::Kind::ConnectTimeout) {
      co_return std::unexpected(BrowserError::launch("external browser ws connect timed out: " + *version->ws_url));
    }
    co_return std::unexpected(BrowserError::launch("external browser ws connect failed: " + connected.error().to_string()));
  }
  // The pages, contexts and set-up of a connection that went are not the new one's: a window reopened by
  // its platform starts without them.
  if (browser) forget_connection();
  browser = std::move(*connected);
  child.reset();
  launched_headless.reset();
  VLOG_INFO("[Browser] attached to external browser ({})", address);
  auto list = list_targets_after_attach(browser, "external attach");
  co_await std::move(list);
  co_return BrowserResult<void>{};
}

awaitable<BrowserResult<void>> BrowserClient::attach_external() {
  if (!external_cdp_url) co_return std::unexpected(BrowserError::launch("attach_external called without external_cdp_url"));
  const std::string address = *external_cdp_url;
  if (browser) {
    auto alive = is_connection_alive();
    if (co_await std::move(alive)) co_return BrowserResult<void>{};
  }
  auto first = try_attach_external(address);
  auto attached = co_await std::move(first);
  if (attached) co_return attached;
  VLOG_WARN("[Browser] external attach to {} failed: {}", address, attached.error().to_string());
  if (!external_identity) {
    co_return std::unexpected(BrowserError::launch(attach_failure_message(address, std::nullopt, std::nullopt)));
  }
  auto heal_op = heal_external_endpoint(*external_identity);
  const ExternalHeal heal = co_await std::move(heal_op);
  if (heal.kind != ExternalHeal::Kind::Healed) {
    co_return std::unexpected(BrowserError::launch(attach_failure_message(address, external_identity, heal)));
  }
  if (heal.address != address) {
    VLOG_INFO("[Browser] external endpoint self-healed: {} -> {}", address, heal.address);
    external_cdp_url = heal.address;
  }
  auto second = try_attach_external(heal.address);
  auto healed = co_await std::move(second);
  if (healed) co_return healed;
  VLOG_WARN("[Browser] attach to healed endpoint {} failed: {}", heal.address, healed.error().to_string());
  co_return std::unexpected(BrowserError::launch(
      attach_failure_message(address, external_identity, ExternalHeal{ExternalHeal::Kind::PortUnresponsive, {}})));
}

}  // namespace velkor::browser
