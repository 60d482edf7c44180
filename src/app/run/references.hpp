#pragma once
// References the user attaches to a message (a quote, a saved capture, a workflow, a skill, a knowledge
// page), turned into text placed before the message.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::app::run {

struct ChatReference {
  std::string type;
  std::string id;
  std::string label;

  static constexpr std::string_view kCommandTypeName = "ChatReference";
  bool operator==(const ChatReference&) const = default;
};
// All three fields are required strings; anything else throws (the command decoder answers the text).
void from_json(const Json& j, ChatReference& r);

// Whether `id` may name one file under a plugin folder: not empty, one path component (no '/' or '\'),
// not "." or "..", no NUL. An id that fails is never joined to a path.
bool is_safe_reference_id(std::string_view id);

// The text of the references, parts joined by a blank line; empty when no reference gave any text.
// Files are read from under `plugin_root`: "workflows/<id>/workflow.json"; the skill's SKILL.md in the
// built-in, else the installed skills' folder (else "skills/<id>"); "knowledge/<path under the folder>",
// ".md" added to a bare name. A file whose canonical path leaves its folder (a link pointing out) counts
// as missing.
std::string resolve_references(const std::vector<ChatReference>& references, const std::filesystem::path& plugin_root);

// The message as the model gets it: the references' text, a rule, then the message; the message alone
// when the references gave nothing.
std::string message_with_references(const std::string& message, const std::vector<ChatReference>& references,
                                    const std::filesystem::path& plugin_root);

}  // namespace velkor::app::run
