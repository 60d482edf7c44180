#include "browser/cdp_detection.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "browser/cdp_browser_fields.hpp"
#include "browser/client.hpp"
#include "browser/devtools_port.hpp"
#include "core/bounded_json.hpp"
#include "net/http_client.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {

namespace fs = std::filesystem;

namespace {

struct NameRow {
  std::string_view fragment;
  std::string_view name;
};
constexpr std::array<NameRow, 16> kNameTable = {{
    {"adspower", "AdsPower"},     {"比特", "比特浏览器"},         {"bitbrowser", "比特浏览器"},
    {"hubstudio", "HubStudio"},   {"紫鸟", "紫鸟浏览器"},         {"zibird", "紫鸟浏览器"},
    {"vmlogin", "VMLogin"},       {"morelogin", "MoreLogin"},     {"gologin", "GoLogin"},
    {"dolphin", "Dolphin Anty"},  {"incogniton", "Incogniton"},   {"yunlogin", "云登浏览器"},
    {"云登", "云登浏览器"},       {"maskfog", "MaskFog"},         {"chrome", "Chrome"},
    {"msedge", "Edge"},
}};

net::HttpOptions probe_options(std::chrono::milliseconds timeout) {
  net::HttpOptions options;  // no proxy: a direct connection whatever the environment says
  options.connect_timeout = timeout;
  options.total_timeout = timeout;
  options.max_body_bytes = kCdpProbeBodyLimit;
  return options;
}

std::string status_text(int status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, std::string_view(reason));
}

std::optional<std::uint16_t> scanned_port(const PortAndDir& switches, const std::optional<fs::path>& dir) {
  if (!switches.port) return std::nullopt;
  if (*switches.port != 0) return switches.port;
  if (!dir) return std::nullopt;
  return resolve_debug_port(0, dir);
}

std::vector<std::string> page_titles(const net::HttpClient& client, const std::string& base,
                                     std::chrono::milliseconds timeout) {
  std::vector<std::string> titles;
  auto answer = client.send({.url = base + "/json/list"}, probe_options(timeout));
  std::string body;
  if (answer) body = std::move(answer->body);
  else if (answer.error().kind() == net::HttpErrorKind::Status) body = answer.error().body();
  else return titles;
  auto list = parse_bounded_json(body);
  if (!list || !list->is_array()) return titles;
  for (const Json& target : *list) {
    if (titles.size() >= kDetectedPageTitles) break;
    if (!target.is_object()) continue;
    const auto type = target.find("type");
    const auto title = target.find("title");
    if (type == target.end() || !type->is_string() || type->get<std::string>() != "page") continue;
    if (title == target.end() || !title->is_string() || title->get<std::string>().empty()) continue;
    titles.push_back(title->get<std::string>());
  }
  return titles;
}

std::string canonical_text(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path.lexically_normal();
  return resolved.string();
}

}  // namespace

void to_json(Json& j, const DetectedBrowser& b) { j = records::write_record<cdp_browser_fields::kDetectedRec>(b); }

std::string browser_display_name(const fs::path& exe) {
  const std::string lowered = ascii::lower(exe.string());
  for (const NameRow& row : kNameTable) {
    if (lowered.find(row.fragment) != std::string::npos) return std::string(row.name);
  }
  const fs::path parent = exe.parent_path().filename();
  if (!parent.empty()) return sanitize_utf8(parent.string());
  return "未知浏览器";
}

bool is_browser_exe(const fs::path& exe) {
  const std::string name = ascii::lower(exe.filename().string());
  return name.find("chrome") != std::string::npos || name.find("browser") != std::string::npos ||
         name.find("edge") != std::string::npos;
}

bool is_self_managed_profile(const fs::path& profile_dir, const fs::path& managed_profile) {
  const fs::path candidate(canonical_text(profile_dir));
  const fs::path managed(canonical_text(managed_profile));
  auto c = candidate.begin();
  for (auto m = managed.begin(); m != managed.end(); ++m, ++c) {
    if (m->empty()) continue;  // a trailing separator
    if (c == candidate.end() || *c != *m) return false;
  }
  return true;
}

std::expected<std::string, std::string> cdp_probe(std::string_view base_url, std::chrono::milliseconds timeout) {
  std::unique_ptr<net::HttpClient> client;
  try {
    client = std::make_unique<net::HttpClient>();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("http client: {}", e.what()));
  }
  const std::string base(base_url);
  auto answer = client->send({.url = base + "/json/version"}, probe_options(timeout));
  int status = 0;
  std::string body;
  if (answer) {
    status = answer->status;
    body = std::move(answer->body);
  } else if (answer.error().kind() == net::HttpErrorKind::Status) {
    status = answer.error().status_code();
  } else {
    const net::HttpError& error = answer.error();
    VLOG_WARN("CDP probe {} failed: {}", net::display_url(base), error.to_string());
    if (error.is_timeout()) return std::unexpected(fmt::format("连接 {} 超时。请确认端点地址与端口正确，且未被防火墙拦截", base));
    if (error.kind() == net::HttpErrorKind::Connect) {
      return std::unexpected(fmt::format("未检测到浏览器在 {} 监听。请先用 --remote-debugging-port 调试模式启动浏览器", base));
    }
    return std::unexpected(fmt::format("无法连接 {}，请确认端点地址正确", base));
  }
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("{} 返回 HTTP {}：该端口上的服务不是浏览器调试端点", base, status_text(status)));
  }
  // The browser tools attach through the answer's WebSocket address: without it nothing can attach here.
  auto version = read_json_version(body);
  if (!version || !version->ws_url || !accepts_bounded_json(body)) {
    return std::unexpected(fmt::format("{} 有服务在监听，但不是浏览器调试协议，请确认端口号是否正确", base));
  }
  return version->browser;
}

std::expected<std::string, std::string> test_browser_cdp_url(std::string_view url, std::chrono::milliseconds timeout) {
  std::string_view trimmed = trim_white_space(url);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.empty() || !(trimmed.starts_with("http://") || trimmed.starts_with("https://"))) {
    return std::unexpected(std::string("CDP 端点必须是 http(s)://host:port 形式，例如 http://127.0.0.1:9222"));
  }
  auto version = cdp_probe(trimmed, timeout);
  if (!version) return std::unexpected(std::move(version.error()));
  return fmt::format("已连接：{}", *version);
}

std::vector<DetectedBrowser> detect_cdp_browsers(const std::vector<ProcessInfo>& processes,
                                                 const fs::path& managed_profile, std::chrono::milliseconds timeout) {
  struct Candidate {
    fs::path exe;
    std::optional<fs::path> dir;
  };
  std::map<std::uint16_t, Candidate> by_port;
  for (const ProcessInfo& process : processes) {
    const PortAndDir switches = parse_debug_cmdline(process.args);
    const auto port = scanned_port(switches, switches.user_data_dir);
    if (!port || *port == 0 || !process.exe) continue;
    auto [it, inserted] = by_port.try_emplace(*port, Candidate{*process.exe, switches.user_data_dir});
    if (!inserted && is_browser_exe(*process.exe) && !is_browser_exe(it->second.exe)) {
      it->second = Candidate{*process.exe, switches.user_data_dir};
    }
  }

  std::vector<DetectedBrowser> found;
  net::HttpClient client;
  for (const auto& [port, candidate] : by_port) {
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    if (candidate.dir && is_self_managed_profile(*candidate.dir, managed_profile)) {
      VLOG_INFO("CDP candidate at {} excluded: Velkor managed profile {:?}", base, candidate.dir->string());
      continue;
    }
    auto version = cdp_probe(base, timeout);
    if (!version) continue;
    found.push_back(DetectedBrowser{
        .name = browser_display_name(candidate.exe),
        .exe_path = sanitize_utf8(candidate.exe.string()),
        .port = port,
        .url = base,
        .version = std::move(*version),
        .pages = page_titles(client, base, timeout),
        .user_data_dir = candidate.dir ? std::optional<std::string>(sanitize_utf8(candidate.dir->string())) : std::nullopt,
    });
  }
  VLOG_INFO("CDP browser detection found {} candidate(s)", found.size());
  return found;
}

}  // namespace velkor::browser
