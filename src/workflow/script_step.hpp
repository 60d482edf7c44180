#pragma once
// Script steps: a workflow's inline python, node, pwsh or ahk code, run as a child process from a
// private temporary file under a time-out, its output becoming the step's output.
//
// The code is never templated: run variables reach the script as a JSON file whose path is in the
// environment variable VELKOR_VARS_FILE (python: json.load(open(os.environ["VELKOR_VARS_FILE"]))), so no
// value of a variable can change what the code does.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/template.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

inline constexpr std::chrono::seconds kScriptDefaultTimeout{120};
// Of each output stream at most this much is kept; the rest is read and dropped.
inline constexpr std::size_t kScriptOutputMaxBytes = std::size_t{4} << 20;
inline constexpr std::string_view kScriptVarsEnv = "VELKOR_VARS_FILE";

struct ScriptLimits {
  std::chrono::seconds timeout = kScriptDefaultTimeout;
  std::size_t max_output_bytes = kScriptOutputMaxBytes;
  // Where the script and variables files go; empty: $TMPDIR, else /tmp.
  std::filesystem::path temp_dir;
};

// The program and file extension of a runtime name ("python", "node", "pwsh", "ahk"), nothing otherwise.
struct ScriptRuntime {
  std::string program;
  std::string extension;
};
std::optional<ScriptRuntime> script_runtime(std::string_view name);

// Runs the script and answers its standard output (its standard error when the output is empty), or
// the failure: unsupported runtime, temporary file, start, time-out, cancellation, non-zero exit. Both
// temporary files are gone when it returns.
[[nodiscard]] Result<std::string> run_script(const ScriptDef& script, const Json& variables, const ScriptLimits& limits,
                                             std::stop_token stop = {}, SecretSink* secrets = nullptr);

// The step: the step's `timeout_secs` over `limits`, then the output captured under the step's capture.
[[nodiscard]] Result<std::string> execute_script_step(const Step& step, const ScriptDef& script, Json& variables,
                                                      std::stop_token stop = {}, SecretSink* secrets = nullptr,
                                                      ScriptLimits limits = {});

}  // namespace velkor::workflow
