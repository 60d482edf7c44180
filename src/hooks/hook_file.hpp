#pragma once
// The hook configuration file: `hooks.yaml` in the `hooks` folder of the configuration folder. It names at
// most one script per hook point; a relative script path is taken from the folder that holds the file.
//
//   pre_tool_call: pre_tool_call.sh
//   session_end: /opt/audit/session_end.sh
//   timeout_ms: 20000             # optional, 1 .. 600000
//   veto_when_unavailable: true   # optional
//
// Any other key, a value of the wrong type or a duplicated key makes the whole file invalid, so that a
// typo never silently disables a pre-call veto the user relies on.

#include <filesystem>
#include <string_view>

#include "hooks/hook_runner.hpp"
#include "utils/error.hpp"

namespace velkor::hooks {

inline constexpr std::string_view kHooksFileName = "hooks.yaml";
inline constexpr std::chrono::milliseconds kMaxHookTimeout{600000};

// The file's text read into a configuration; `base_dir` anchors relative script paths. The error names
// the key (and the line) that is wrong.
[[nodiscard]] Result<HookConfig> parse_hook_config(std::string_view text, const std::filesystem::path& base_dir);

// The file at `path`: the empty configuration when there is no such file, an error naming the file when
// it cannot be read or is invalid.
[[nodiscard]] Result<HookConfig> load_hook_config(const std::filesystem::path& path);

}  // namespace velkor::hooks
