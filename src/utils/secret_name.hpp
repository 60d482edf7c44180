#pragma once
// Whether an environment variable's name looks like it holds a credential (API keys, tokens, secrets,
// passwords). Everything that reads the environment on behalf of a model or a workflow refuses those, so
// an injected instruction or a shared workflow file cannot carry them out.

#include <string_view>

namespace velkor {

bool is_secret_env_name(std::string_view name);

}  // namespace velkor
