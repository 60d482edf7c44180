#include "app/run/references.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/texts.hpp"
#include "runtime/reference_lead.hpp"
#include "skill/registry.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::app::run {

namespace fs = std::filesystem;

void from_json(const Json& j, ChatReference& r) {
  if (!j.is_object()) throw std::invalid_argument("a ChatReference must be an object");
  for (auto [key, member] : {std::pair{"type", &ChatReference::type}, std::pair{"id", &ChatReference::id},
                             std::pair{"label", &ChatReference::label}}) {
    auto it = j.find(key);
    if (it == j.end()) throw std::invalid_argument(fmt::format("missing field `{}`", key));
    if (!it->is_string()) throw std::invalid_argument(fmt::format("field `{}` must be a string", key));
    r.*member = it->get<std::string>();
  }
}

bool is_safe_reference_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (id.find("..") != std::string_view::npos) return false;
  return true;
}

namespace {

enum class Found { Text, Missing, Unreadable };

// The file's text when it lies inside `folder` once links are resolved.
std::pair<Found, std::string> read_inside(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) || ec) return {Found::Missing, {}};
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  if (ec) return {Found::Missing, {}};
  const fs::path real_file = fs::canonical(file, ec);
  if (ec) return {Found::Missing, {}};
  auto [end, _] = std::mismatch(real_folder.begin(), real_folder.end(), real_file.begin(), real_file.end());
  if (end != real_folder.end()) {
    VLOG_WARN("[REFERENCES] {} leaves its folder {}; not read", file.string(), folder.string());
    return {Found::Missing, {}};
  }
  auto text = read_text_file(real_file);
  if (!text) return {Found::Unreadable, {}};
  return {Found::Text, std::move(*text)};
}

// A knowledge reference names its document as the knowledge list does: the path under the knowledge
// folder, sub-folders included, with its ".md" ("notes/plan.md"). A bare name ("plan") still means the
// document of that name at the top of the folder. Every component must be a plain name.
std::optional<fs::path> knowledge_document(std::string_view id) {
  fs::path doc;
  std::string_view rest = id;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!is_safe_reference_id(part)) return std::nullopt;
    doc /= std::string(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!id.ends_with(".md")) doc += ".md";
  return doc;
}

std::string file_content(const fs::path& root, std::string_view kind, const ChatReference& r) {
  fs::path folder;
  fs::path file;
  if (kind == "workflow") {
    folder = root / "workflows";
    if (is_safe_reference_id(r.id)) file = folder / r.id / "workflow.json";
  } else if (kind == "skill") {
    // The skill picker names a skill as the skill list does: a folder of the built-in skills, else of the
    // installed (community) ones, as the skill tools read them; a skill kept directly under the skills
    // folder is still found.
    folder = root / "skills";
    if (is_safe_reference_id(r.id)) {
      const auto folders = skill::default_skill_folders(root);
      for (const fs::path& base : {folders.builtin, folders.community, folder}) {
        std::error_code ec;
        if (!fs::exists(base / r.id / "SKILL.md", ec)) continue;
        folder = base;
        break;
      }
      file = folder / r.id / "SKILL.md";
    }
  } else {
    folder = root / "knowledge";
    if (auto doc = knowledge_document(r.id)) file = folder / *doc;
  }
  if (file.empty()) {
    VLOG_WARN("[REFERENCES] refused {} reference id {:?}: not a plain name", kind, r.id);
    return runtime::missing_file_reference(kind, r.id);
  }
  auto [found, text] = read_inside(folder, file);
  if (found == Found::Missing) return runtime::missing_file_reference(kind, r.id);
  return text;
}

}  // namespace

std::string resolve_references(const std::vector<ChatReference>& references, const fs::path& plugin_root) {
  std::string out;
  for (const auto& r : references) {
    std::string content;
    if (r.type == "quote") {
      content = r.label;
    } else if (r.type == "capture") {
      content = render(TextCode::RunImageReference, {r.id});
    } else if (r.type == "workflow" || r.type == "skill" || r.type == "knowledge") {
      content = file_content(plugin_root, r.type, r);
    } else {
      content = fmt::format("[Unknown reference type: {}]", r.type);
    }
    if (content.empty()) continue;
    if (!out.empty()) out += "\n\n";
    if (r.type == "quote") {
      out += fmt::format("[quote]\n{}", content);
    } else {
      out += fmt::format("[{}] {}:\n{}", r.type, r.label, content);
    }
  }
  return out;
}

std::string message_with_references(const std::string& message, const std::vector<ChatReference>& references,
                                    const fs::path& plugin_root) {
  if (references.empty()) return message;
  const std::string joined = resolve_references(references, plugin_root);
  if (joined.empty()) return message;
  VLOG_INFO("[REFERENCES] Resolved {} reference(s), prepending to user message ({} chars)", references.size(),
            joined.size());
  return runtime::with_reference_lead(joined, message);
}

}  // namespace velkor::app::run
