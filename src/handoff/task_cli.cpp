#include "handoff/task_cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "handoff/doorbell.hpp"
#include "net/http_client.hpp"
#include "text/unicode.hpp"
#include "utils/json.hpp"

namespace velkor::handoff {
namespace {

constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::chrono::seconds kTotalLimit{30};

std::string default_endpoint() { return fmt::format("http://127.0.0.1:{}/handoff", kDoorbellPort); }

// "--name value" pairs; a later one wins; a trailing option has the empty value.
std::map<std::string, std::string> read_options(const std::vector<std::string>& args, std::size_t from) {
  std::map<std::string, std::string> options;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) continue;
    const std::string name = args[i].substr(2);
    options[name] = i + 1 < args.size() ? args[i + 1] : std::string();
    ++i;
  }
  return options;
}

TaskCliOutput failed(std::string message) { return TaskCliOutput{1, "", "[error] " + message + "\n"}; }

}  // namespace

std::string task_usage_text() {
  return fmt::format(
      "用法:\n"
      "  桌面主程序 task ready    --id <agent::task_id> --token <T> [--endpoint <url>]\n"
      "  桌面主程序 task progress --id <...> --token <T> --summary \"...\" [--endpoint <url>]\n"
      "  桌面主程序 task done     --id <...> --token <T> --summary \"...\" [--report <绝对路径>] [--endpoint <url>]\n"
      "  桌面主程序 task blocked  --id <...> --token <T> --reason \"...\" [--endpoint <url>]\n"
      "  桌面主程序 task cancel   --id <...> --token <T> --reason \"...\" [--endpoint <url>]\n"
      "\n"
      "公共参数:\n"
      "  --id       外部任务 id（必须为 {{agent}}::{{task_id}} 格式，门铃据此归组）\n"
      "  --token    门铃令牌（见派发契约/brief 中的「令牌」行；也可放在环境变量 VELKOR_HANDOFF_TOKEN 中）\n"
      "  --endpoint 可选覆盖门铃端点（默认 {}）\n"
      "  --summary / --message   进度或完工说明（二选一，互为别名）\n"
      "  --report   完工报告文件绝对路径（done 时可选）\n"
      "  --reason   受阻原因（blocked 时必填）\n",
      default_endpoint());
}

TaskCliOutput run_task_cli(const std::vector<std::string>& args, const std::optional<std::string>& env_token) {
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; })) {
    return TaskCliOutput{0, "", task_usage_text()};
  }
  if (args.empty() || args.front() != "task") return TaskCliOutput{1, "", "[error] 未知子命令。\n" + task_usage_text()};
  if (args.size() < 2) return TaskCliOutput{1, "", "[error] 缺少任务动词（ready|progress|done|blocked|cancel）\n" + task_usage_text()};
  const std::string& word = args[1];
  const auto options = read_options(args, 2);
  const auto given = [&](const char* name) -> std::optional<std::string> {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    std::string value(text::trim(it->second));
    if (value.empty()) return std::nullopt;
    return value;
  };
  const auto missing = [](const char* name) { return failed(fmt::format("缺少必填参数 --{}", name)); };

  const auto id = given("id");
  if (!id) return missing("id");
  if (id->find("::") == std::string::npos) return failed("--id 必须为 {agent}::{task_id} 格式（含 :: 分隔）");
  std::optional<std::string> token = given("token");
  if (!token && env_token && !text::trim(*env_token).empty()) token = std::string(text::trim(*env_token));
  if (!token) return missing("token");
  const std::optional<std::string> summary = options.contains("summary") ? given("summary") : given("message");

  std::string status;
  std::string posted_summary;
  Json report_path = nullptr;
  if (word == "ready") {
    status = "ready";
    posted_summary = summary.value_or("已就位");
  } else if (word == "progress" || word == "done") {
    status = word;
    if (!summary) return failed(word + " 需要 --summary/--message");
    posted_summary = *summary;
    if (word == "done") {
      if (auto report = given("report")) report_path = *report;
    }
  } else if (word == "blocked" || word == "cancel") {
    status = word == "blocked" ? "blocked" : "cancelled";
    auto reason = given("reason");
    if (!reason) return missing("reason");
    posted_summary = *reason;
  } else {
    return failed(fmt::format("未知任务动词「{}」（ready|progress|done|blocked|cancel）", word));
  }

  Json body = Json::object();
  body["id"] = *id;
  body["status"] = status;
  body["summary"] = posted_summary;
  body["report_path"] = report_path;
  std::string endpoint = default_endpoint();
  if (auto it = options.find("endpoint"); it != options.end() && !it->second.empty()) endpoint = it->second;

  net::HttpClient client;
  net::HttpOptions http;
  http.connect_timeout = kConnectLimit;
  http.total_timeout = kTotalLimit;  // no proxy: the doorbell is on this machine
  auto answer = client.send(net::HttpRequest{.method = "POST",
                                             .url = endpoint,
                                             .headers = {{"X-Handoff-Token", *token}, {"Content-Type", "application/json"}},
                                             .body = dump_compact(body)},
                            http);
  int code = 0;
  if (answer) {
    code = answer->status;
  } else if (answer.error().kind() == net::HttpErrorKind::Status) {
    code = answer.error().status_code();
  } else {
    return failed("门铃不可达（Velkor 是否在运行？请确认门铃端口 18771 已监听）");
  }
  if (code == 200) return TaskCliOutput{0, "[ok] 已通知 Velkor\n", ""};
  if (code == 403) return failed("token 无效（检查 brief 中的令牌行）");
  if (code == 400) return failed("参数非法（id/status/summary 不符合门铃约定，400）");
  return failed(fmt::format("门铃返回 HTTP {}", code));
}

}  // namespace velkor::handoff
