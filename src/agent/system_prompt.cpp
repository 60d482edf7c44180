#include "agent/system_prompt.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/context_window.hpp"
#include "agent/prompts_services.hpp"
#include "agent/prompts_texts.hpp"
#include "config/preferences.hpp"
#include "core/project.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/data_folder.hpp"

namespace velkor::agent::prompt {

namespace {

namespace fs = std::filesystem;

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string working_dir_text() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return "unknown";
  return cwd.string();
}

std::string local_date_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return "unknown";
  char buffer[16];
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local) == 0) return "unknown";
  return buffer;
}

constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string vision_line(bool supports_vision, const std::optional<std::string>& vision_model) {
  if (supports_vision) return "主模型支持视觉，用户图片以 image_url 直发";
  if (vision_model) {
    return fmt::format(
        "图像理解模型: {}（主模型不支持视觉）\n"
        "用户附带的图片会以本地路径标记送达：[📷 用户附带图片，已保存至: <路径>]\n"
        "仅当任务确实需要理解图片内容时，才调用 desktop_vision：\n"
        "- image_path: 标记中的本地路径\n"
        "- prompt: 精确描述你需要从图片中获取的信息",
        *vision_model);
  }
  return std::string(texts::kVisionUnavailable);
}

std::string doorbell_line(const PromptServices& services) {
  DoorbellInfo info;
  if (services.doorbell_info) info = services.doorbell_info();
  if (!info.bound) return "门铃: 不可用（见日志）\n";
  // The token stays out: a prompt travels to the model provider, and the dispatcher writes the token
  // into each brief's reporting contract itself.
  return fmt::format(
      "外部任务门铃: POST http://127.0.0.1:{}/handoff (Header X-Handoff-Token: 由派发契约自动写入 brief)"
      "——外部 Agent 依 brief 契约完工上报\n",
      info.port);
}

bool has_md_extension(const fs::path& path) {
  return ascii_iequals(path.extension().string(), ".md");
}

}  // namespace

std::string effective_assistant_name(const std::optional<RelationConfig>& relation) {
  if (relation && !relation->assistant_name.empty()) return relation->assistant_name;
  return std::string(kDefaultAssistantName);
}

std::string effective_user_label(const std::optional<RelationConfig>& relation) {
  if (relation && !relation->user_label.empty()) return relation->user_label;
  return std::string(kDefaultUserLabel);
}

bool is_custom_user_label(std::string_view label) {
  return label != kDefaultUserLabel && !ascii_iequals(label, "user");
}

std::string address_rule(std::string_view user_label) {
  if (!is_custom_user_label(user_label)) return {};
  return fmt::format("\n**称谓规则**：始终以「{}」称呼对方。禁止使用「用户」「the user」替代。\n", user_label);
}

void fill_placeholder(std::string& text, std::string_view placeholder, std::string_view value) {
  if (placeholder.empty()) return;
  for (std::size_t pos = 0; (pos = text.find(placeholder, pos)) != std::string::npos; pos += value.size()) {
    text.replace(pos, placeholder.size(), value);
  }
}

std::string resolve_placeholders(std::string_view text, std::string_view user_label, std::string_view assistant_name) {
  std::string out(text);
  fill_placeholder(out, "{user_label}", user_label);
  fill_placeholder(out, "{assistant_name}", assistant_name);
  return out;
}

std::string soul_block(std::string_view soul_intro, std::string_view soul, std::string_view persona) {
  const std::string_view trimmed = text::trim(soul);
  if (trimmed.empty() && persona.empty()) return {};
  std::string out = "\n## Soul\n\n";
  if (!trimmed.empty()) out += fmt::format("{}{}\n", soul_intro, trimmed);
  if (!persona.empty()) out += fmt::format("\n**人格设定（Persona）**：{}", persona);
  return out;
}

std::string build_leader_base_prompt(const LeaderContext& context) {
  const std::string name = effective_assistant_name(context.relation);
  const std::string label = effective_user_label(context.relation);
  const std::string_view persona = context.relation ? std::string_view(context.relation->persona) : std::string_view();

  std::string out = "# L0 Runtime Constitution\n\n## Identity\n\n";
  out += fmt::format("你是 {}，运行在 {} 构建的 Velkor 桌面应用上，{}的AI智慧协作伙伴。\n", name, kStackNames, label);
  out += "人格：专业 理性 务实\n";
  out += address_rule(label);
  out += kResponsibilityLines;
  out += texts::kConstitutionCore;
  out += soul_block("", context.soul, persona);
  out += "\n";
  out += texts::kRuntimeLoop;
  return out;
}

std::string build_l2_leader() { return std::string(texts::kL2Leader); }

std::shared_ptr<const config::UserPreferences> preferences_of(const PromptServices& services) {
  if (services.preferences) {
    if (auto published = services.preferences()) return published;
  }
  static const auto defaults = std::make_shared<const config::UserPreferences>();
  return defaults;
}

std::optional<std::string> active_project_dir(const PromptServices& services) {
  auto project = velkor::active_project(preferences_of(services)->project_dir);
  if (!project) return std::nullopt;
  return project->dir;
}

std::string tenets_section(const PromptServices& services) {
  if (!services.format_tenets) return {};
  return services.format_tenets(active_project_dir(services)).value_or(std::string());
}

std::string tool_schemas_section(std::string_view tool_text) {
  return fmt::format(
      "## 可用工具\n\n以下仅列工具名称；每个工具的详细参数（入参 / 枚举值 / 默认值）由请求的 API tools "
      "字段完整下发，以该字段为准。\n\n{}\n",
      tool_text);
}

std::string format_context_window(std::uint64_t tokens) {
  if (tokens < 1'000'000) return fmt::format("{}K", tokens / 1000);
  return fmt::format("{}M", tokens / 1'000'000);
}

std::string env_info_section(const PromptServices& services, std::string_view model, std::string_view provider,
                             const std::optional<std::string>& display_model, bool supports_vision,
                             const std::optional<std::string>& vision_model, bool skip_doorbell) {
  const auto held = preferences_of(services);
  const config::UserPreferences& prefs = *held;
  const std::string cwd = working_dir_text();
  const std::string project = prefs.project_dir.empty() ? cwd : prefs.project_dir;
  const std::uint64_t window = get_context_window_for(model, provider, services.config);
  // The folders the knowledge search, the skill registry and the workflow engine read, wherever the
  // plugin root is (VELKOR_PLUGIN_DIR may name a folder not called "plugin").
  const fs::path plugin = services.folder ? services.folder->plugin_root() : fs::path("plugin");

  std::string out;
  out += "## 执行环境\n";
  out += "⚠️ 此节内容在会话期间绝对不可变，任何变动都会导致 prompt cache 完全失效\n";
  out += fmt::format("系统环境: linux {}\n", build_arch());
  out += fmt::format("技术栈: {}\n", kStackNames);
  out += fmt::format("当前模型: {} (上下文 {}，supports_vision: {})\n", display_model ? *display_model : std::string(model),
                     format_context_window(window), supports_vision ? "true" : "false");
  out += vision_line(supports_vision, vision_model) + "\n";
  out += fmt::format("工作目录: {}\n", cwd);
  out += fmt::format("项目目录: {}\n", project);
  out += text::trim(prefs.project_dir).empty() ? "相对路径基准: 工作目录（未配置项目目录）\n"
                                               : "相对路径基准: 项目目录（绝对路径不受影响）\n";
  out += fmt::format("语言偏好: {}\n", prefs.language);
  out += fmt::format("日期: {}\n", local_date_text());
  if (!skip_doorbell) out += doorbell_line(services);
  out += fmt::format("知识库目录: {}\n", (plugin / "knowledge").string());
  out += fmt::format("技能目录: {}\n", (plugin / "skills").string());
  out += fmt::format("工作流目录: {}\n", (plugin / "workflows").string());
  return out;
}

std::string skill_registry_section(const PromptServices& services) {
  if (!services.list_skills) return {};
  const auto skills = services.list_skills();
  if (skills.empty()) return {};
  std::string out = "## 已安装技能\n（使用 `skill_read` 查看完整内容，`skill_query` 搜索知识）\n";
  for (const auto& skill : skills) {
    out += fmt::format("\n- `{}` {} — {}", skill.name, skill.display_name.empty() ? skill.name : skill.display_name,
                       skill.description.empty() ? std::string("(无描述)") : skill.description);
  }
  return out;
}

std::string mcp_tools_section(const PromptServices& services) {
  if (!services.mcp_server_names) return std::string(texts::kMcpUnreadable);
  auto names = services.mcp_server_names();
  if (!names) return std::string(texts::kMcpUnreadable);
  if (names->empty()) return std::string(texts::kMcpNoServers);
  return fmt::format(
      "## MCP 集成\nVelkor 通过 MCP (Model Context Protocol) 连接外部工具。已配置 {} 个 MCP server：{}。使用 "
      "`skill_read mcp-tools` 查看工具列表。\n",
      names->size(), fmt::join(*names, " / "));
}

std::string custom_knowledge_section(const std::vector<std::string>& paths) {
  std::vector<fs::path> files;
  for (const auto& text : paths) {
    const fs::path path(text);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      std::vector<fs::path> found;
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && has_md_extension(it->path())) found.push_back(it->path());
      }
      std::sort(found.begin(), found.end(),
                [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
      files.insert(files.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(path, ec)) {
      files.push_back(path);
    } else {
      VLOG_WARN("[Custom] Knowledge path not found: {}", text);
    }
  }

  std::vector<std::string> pieces;
  for (const auto& file : files) {
    auto content = read_text_file(file);
    if (!content) {
      VLOG_WARN("[Custom] Knowledge file read failed: {}: {}", file.string(), content.error().to_string());
      continue;
    }
    if (text::trim(*content).empty()) continue;
    pieces.push_back(fmt::format("--- {} ---\n{}", file.string(), text::trim_end(*content)));
  }
  if (pieces.empty()) return {};
  return fmt::format("## 知识库\n{}", fmt::join(pieces, "\n\n"));
}

}  // namespace velkor::agent::prompt
