#include "tools/definitions/tool_specs.hpp"

#include <array>
#include <optional>

#include "core/bounded_json.hpp"
#include "tools/definitions/tool_spec_files.hpp"
#include "utils/log.hpp"

namespace velkor::tools {
namespace {

// Registration order of the base tools whose specs live here.
constexpr std::array<std::string_view, 30> kBaseToolOrder = {
    "Read",          "Write",          "Edit",          "Delete",
    "Rename",        "Copy",           "CreateDir",     "RemoveDir",
    "ListDir",       "FilesInfo",      "Append",        "system_info",
    "Diff",          "system_env_get", "Glob",          "Grep",
    "system_shell",  "system_sleep",   "memory_recent", "memory_session_context",
    "web_search",    "web_extract",    "video_subtitle_extract", "image_generate",
    "video_generate", "process_list",  "process_kill",  "skill_query",
    "skill_read",    "knowledge_search",
};

std::expected<ToolSpec, std::string> spec_from_json(const Json& item) {
  constexpr std::string_view kMalformed = "an entry lacks a text name, a text description or an object of parameters";
  if (!item.is_object()) return std::unexpected(std::string(kMalformed));
  const auto name = item.find("name");
  const auto description = item.find("description");
  const auto parameters = item.find("parameters");
  if (name == item.end() || !name->is_string() || description == item.end() || !description->is_string() ||
      parameters == item.end() || !parameters->is_object()) {
    return std::unexpected(std::string(kMalformed));
  }
  ToolDeclaration declared;
  if (const auto declares = item.find("declares"); declares != item.end()) {
    auto read = read_declaration(*declares);
    if (!read) return std::unexpected(name->get<std::string>() + ": " + read.error());
    declared = std::move(*read);
  }
  return ToolSpec{name->get<std::string>(), description->get<std::string>(), *parameters, std::move(declared)};
}

std::optional<ToolSpecFile> parse_file(const EmbeddedFile& file) {
  auto parsed = parse_json(file.bytes);
  if (!parsed) {
    VLOG_ERROR("[Tools] tool spec file {} is not valid JSON: {}", file.name, parsed.error().to_string());
    return std::nullopt;
  }
  if (!parsed->is_array()) {
    VLOG_ERROR("[Tools] tool spec file {} must hold an array of tool specs", file.name);
    return std::nullopt;
  }
  ToolSpecFile out{std::string(file.name), {}};
  for (const Json& item : *parsed) {
    auto spec = spec_from_json(item);
    if (!spec) {
      VLOG_ERROR("[Tools] tool spec file {}: {}", file.name, spec.error());
      return std::nullopt;
    }
    out.specs.push_back(std::move(*spec));
  }
  return out;
}

}  // namespace

const std::vector<ToolSpecFile>& tool_spec_files() {
  static const std::vector<ToolSpecFile> files = [] {
    std::vector<ToolSpecFile> out;
    for (const EmbeddedFile& embedded : detail::spec_files::kEmbeddedFiles.all()) {
      if (auto file = parse_file(embedded)) out.push_back(std::move(*file));
    }
    return out;
  }();
  return files;
}

const ToolSpec* find_tool_spec(std::string_view name) {
  for (const ToolSpecFile& file : tool_spec_files()) {
    for (const ToolSpec& spec : file.specs) {
      if (spec.name == name) return &spec;
    }
  }
  return nullptr;
}

const std::vector<ToolSpec>& base_tool_specs() {
  static const std::vector<ToolSpec> specs = [] {
    std::vector<ToolSpec> out;
    out.reserve(kBaseToolOrder.size());
    for (std::string_view name : kBaseToolOrder) {
      if (const ToolSpec* spec = find_tool_spec(name)) {
        out.push_back(*spec);
      } else {
        VLOG_ERROR("[Tools] no embedded spec for the base tool {}", name);
      }
    }
    return out;
  }();
  return specs;
}

}  // namespace velkor::tools
