// The warm-up file, prompts/goal_warmups.toml, compiled into the program byte for byte.
#include "agent/goal_types.hpp"
#include "agent/prompt_files.hpp"

namespace velkor::agent {

std::string_view goal_warmups_toml() { return prompt::files::kEmbeddedFiles.at("goal_warmups.toml"); }

}  // namespace velkor::agent
