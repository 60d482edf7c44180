#include "planner/planner_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include "planner/plan_document.hpp"
#include "planner/plan_location.hpp"
#include "tools/builtin/registrations.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::planner {
namespace fs = std::filesystem;
namespace {

using tools::success_result;

std::optional<std::string> text_arg(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string local_time_text(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

std::string path_text(const fs::path& p) { return sanitize_utf8(p.string()); }

// A plan's path as the tools report it: a plan root named relatively lies below the working directory, while
// planner_parse and planner_archive read relative paths from the project folder, so the path is given whole.
std::string plan_path_text(const fs::path& p) {
  std::error_code ec;
  const fs::path whole = fs::absolute(p, ec);
  return path_text(ec ? p : whole);
}

std::string os_error_text(int err) { return std::generic_category().message(err); }

Json tasks_json(const std::vector<ParsedTask>& tasks) {
  Json out = Json::array();
  for (const ParsedTask& task : tasks) {
    Json t = Json::object();
    t["id"] = task.id;
    t["name"] = task.name;
    t["understanding"] = task.understanding;
    out.push_back(std::move(t));
  }
  return out;
}

Json plan_json(const ParsedPlan& plan) {
  Json out = Json::object();
  out["project"] = plan.project;
  out["topic"] = plan.topic;
  out["requirement"] = plan.requirement;
  out["status"] = plan.status;
  out["goal_type"] = plan.goal_type;
  out["context"] = plan.context;
  out["tasks"] = tasks_json(plan.tasks);
  return out;
}

// The plan_path argument resolved and checked to name a plan document below the plan root; a failed
// result the model can act on otherwise.
std::expected<fs::path, ToolResult> plan_document_argument(const PlannerServices& services, const Json& arguments) {
  const std::string plan_path = text_arg(arguments, "plan_path").value_or("");
  if (plan_path.empty()) return std::unexpected(ToolResult::failure("plan_path cannot be empty"));
  if (plan_path.find('\0') != std::string::npos) {
    return std::unexpected(ToolResult::failure("plan_path must not contain a NUL character; call planner_list to find the plans"));
  }
  const fs::path resolved = resolve_user_path(plan_path, services.project_dir());
  auto located = locate_plan_document(resolved, plan_root(services.project_root(), services.data_dir), plan_path);
  if (!located) return std::unexpected(ToolResult::failure(std::move(located.error().message)));
  return *located;
}

std::string status_of(std::string_view text) {
  if (text.find(kStatusArchivedLine) != std::string_view::npos) return "archived";
  if (text.find(kStatusActiveLine) != std::string_view::npos) return "active";
  return "unknown";
}

// Replaces every occurrence of `from` in `text` with `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The topic without the characters a file name may not hold.
std::string file_stem(std::string_view topic) {
  std::string out;
  for (std::size_t i = 0; i < topic.size();) {
    const DecodedChar c = decode_char_at(topic, i);
    const char32_t v = c.value;
    const bool removed = v < 0x20 || (v >= 0x7f && v <= 0x9f) || v == '*' || v == '?' || v == '\\' || v == '|' ||
                         v == '/' || v == '"' || v == ':' || v == '<' || v == '>';
    if (!removed) out.append(topic.substr(i, c.length));
    i += c.length;
  }
  return out;
}

// Creates the first free name of stem.plan.md, stem(1).plan.md, ... exclusively, so two creations on one
// topic never take the same file, and writes `text` into it.
std::expected<fs::path, std::string> write_new_plan(const fs::path& dir, const std::string& stem, std::string_view text) {
  for (unsigned n = 0;; ++n) {
    const std::string name = n == 0 ? stem + std::string(kPlanSuffix)
                                    : stem + "(" + std::to_string(n) + ")" + std::string(kPlanSuffix);
    const fs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("write plan file failed: " + os_error_text(errno));
    }
    const int err = write_all(fd, text);
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (err != 0 || closed != 0) {
      std::error_code ignored;
      fs::remove(path, ignored);
      return std::unexpected("write plan file failed: " + os_error_text(err != 0 ? err : closed));
    }
    return path;
  }
}

}  // namespace

tools::ToolOutcome planner_list(const PlannerServices& services, const Json& arguments) {
  const std::string project = text_arg(arguments, "project").value_or(std::string(kDefaultProject));
  const std::optional<std::string> filter = text_arg(arguments, "status");
  auto dir = get_plan_dir(services.project_root(), services.data_dir, project);
  if (!dir) return ToolResult::failure(std::move(dir.error()));

  Json plans = Json::array();
  std::error_code ec;
  if (fs::exists(*dir, ec)) {
    fs::directory_iterator it(*dir, ec);
    if (ec) return std::unexpected("read dir failed: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected("dir entry error: " + ec.message());
      const std::string name = it->path().filename().string();
      if (!is_valid_utf8(name) || !name.ends_with(kPlanSuffix)) continue;
      std::uint64_t size = 0;
      std::string modified;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) == 0) {
        size = static_cast<std::uint64_t>(st.st_size);
        modified = local_time_text(st.st_mtime, "%Y-%m-%d %H:%M");
      }
      const std::string text = read_text_file(it->path()).value_or("");
      std::string status = status_of(text);
      if (filter && status != *filter) continue;
      Json entry = Json::object();
      entry["name"] = name;
      entry["path"] = plan_path_text(it->path());
      entry["status"] = std::move(status);
      entry["modified"] = std::move(modified);
      entry["size"] = size;
      plans.push_back(std::move(entry));
    }
    if (ec) return std::unexpected("dir entry error: " + ec.message());
  }
  std::vector<Json> sorted(plans.begin(), plans.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    return a["modified"].get_ref<const std::string&>() > b["modified"].get_ref<const std::string&>();
  });
  Json out = Json::object();
  out["project"] = project;
  out["count"] = sorted.size();
  out["plans"] = Json(sorted);
  return success_result(dump_pretty(out));
}

tools::ToolOutcome planner_parse(const PlannerServices& services, const Json& arguments) {
  auto path = plan_document_argument(services, arguments);
  if (!path) return std::move(path.error());
  auto text = read_text_file(*path);
  if (!text) return std::unexpected("read plan failed: " + text.error().detail());
  Json out = plan_json(parse_plan_document(*text));
  out["plan_path"] = *text_arg(arguments, "plan_path");
  return success_result(dump_compact(out));
}

tools::ToolOutcome planner_create(const PlannerServices& services, const Json& arguments) {
  ParsedPlan plan;
  plan.project = text_arg(arguments, "project").value_or(std::string(kDefaultProject));
  plan.topic = text_arg(arguments, "topic").value_or("untitled");
  plan.requirement = text_arg(arguments, "requirement").value_or("");
  plan.goal_type = text_arg(arguments, "goal_type").value_or("code_generation");
  plan.context = text_arg(arguments, "context").value_or("");
  plan.status = "active";
  if (plan.topic.empty()) return ToolResult::failure("topic cannot be empty");
  if (arguments.is_object() && arguments.contains("tasks") && arguments["tasks"].is_array()) {
    std::uint64_t id = 0;
    for (const Json& item : arguments["tasks"]) {
      ParsedTask task;
      task.id = ++id;
      task.name = text_arg(item, "name").value_or("");
      task.understanding = text_arg(item, "understanding").value_or("");
      plan.tasks.push_back(std::move(task));
    }
  }
  auto dir = get_plan_dir(services.project_root(), services.data_dir, plan.project);
  if (!dir) return ToolResult::failure(std::move(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("create dir failed: " + ec.message());
  const std::string today = local_time_text(std::time(nullptr), "%Y-%m-%d");
  auto written = write_new_plan(*dir, file_stem(plan.topic), render_plan_document(plan, today));
  if (!written) return std::unexpected(std::move(written.error()));
  Json out = Json::object();
  out["plan_path"] = plan_path_text(*written);
  out["plan"] = plan_json(plan);
  return success_result(dump_compact(out));
}

tools::ToolOutcome planner_archive(const PlannerServices& services, const Json& arguments) {
  auto path = plan_document_argument(services, arguments);
  if (!path) return std::move(path.error());
  auto text = read_text_file(*path);
  if (!text) return std::unexpected("read plan failed: " + text.error().detail());
  const std::string archived = replace_all(std::move(*text), kStatusActiveLine, kStatusArchivedLine);
  const fs::path archive_dir = path->parent_path() / "archive";
  std::error_code ec;
  fs::create_directories(archive_dir, ec);
  if (ec) return std::unexpected("create archive dir failed: " + ec.message());
  const fs::path destination = archive_dir / path->filename();
  if (auto st = write_file_atomic(destination, archived); !st) {
    return std::unexpected("write archived plan failed: " + st.error().detail());
  }
  if (!fs::remove(*path, ec) || ec) {
    return std::unexpected("remove original plan failed: " + (ec ? ec.message() : std::string("file vanished")));
  }
  Json out = Json::object();
  out["plan_path"] = *text_arg(arguments, "plan_path");
  out["archive_path"] = path_text(destination);
  out["status"] = "archived";
  out["message"] = "Plan 已归档到 archive 子目录。";
  return success_result(dump_compact(out));
}

void register_planner_tools(tools::ToolRegistry& registry, PlannerServices services) {
  auto shared = std::make_shared<const PlannerServices>(std::move(services));
  using Fn = tools::ToolOutcome (*)(const PlannerServices&, const Json&);
  const std::pair<const char*, Fn> tools_of_area[] = {
      {"planner_list", planner_list},
      {"planner_parse", planner_parse},
      {"planner_create", planner_create},
      {"planner_archive", planner_archive},
  };
  // The plans are the leader's own working notes below the plan root, like its memory journal: no
  // permission switch guards them, so switching off the user's file writes leaves planning alone.
  for (const auto& [name, fn] : tools_of_area) {
    registry.register_tool(tools::defined_tool(
        name, ToolCategory::General,
        [shared, fn](const Json& arguments, const tools::ToolCtx&) { return fn(*shared, arguments); }));
  }
}

}  // namespace velkor::planner
