/*
 * Runs a step's script as a child process and returns its output as the step's result.
 * execute_script_step settles the time-out and hands over to run_script, which writes the code and
 * the variables to two temporary files, starts the interpreter on the first and names the second
 * in an environment variable. Failures come back as error results, and the output is captured into
 * the variables only after a successful run.
 */
#include "workflow/script_step.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "utils/cancel.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"
#include "workflow/capture.hpp"

namespace velkor::workflow {
namespace {

// Removes the files on every way out, also when the child was killed.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const auto& p : paths_) {
      std::error_code ec;
      std::filesystem::remove(p, ec);  // nothing to report to: the step's outcome is already decided
    }
  }
  void own(std::filesystem::path p) { paths_.push_back(std::move(p)); }

 private:
  std::vector<std::filesystem::path> paths_;
};

// Creates the file only if nothing is there (a planted file or link makes this fail), readable by the
// owner alone.
Status write_exclusive(const std::filesystem::path& path, std::string_view content, TempFiles& files) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(VelkorError::io(std::strerror(errno)));
  // Owned only once the open has succeeded, so a file that was already there is not deleted, and
  // before the write, so a partly written one is.
  files.own(path);
  if (const int err = write_all(fd.get(), content); err != 0) return fail(VelkorError::io(std::strerror(err)));
  return {};
}

// The configured folder comes first, then a TMPDIR that is set and not empty, then /tmp.
std::filesystem::path temp_dir(const ScriptLimits& limits) {
  if (!limits.temp_dir.empty()) return limits.temp_dir;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? std::filesystem::path(env) : std::filesystem::path("/tmp");
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH element stands for the current directory: "/usr/bin::/bin" is searched as
    // /usr/bin, ".", /bin.
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    // Skips the element and its colon; a trailing colon leaves an empty rest, which is searched
    // once more as ".".
    rest.remove_prefix(colon + 1);
  }
}

VelkorError failure(std::string message) { return VelkorError::agent(std::move(message)); }

}  // namespace

std::optional<ScriptRuntime> script_runtime(std::string_view name) {
  if (name == "python") return ScriptRuntime{"python", "py"};
  if (name == "node") return ScriptRuntime{"node", "js"};
  if (name == "pwsh") return ScriptRuntime{"pwsh", "ps1"};
  if (name == "ahk") return ScriptRuntime{"AutoHotkey.exe", "ahk"};
  return std::nullopt;
}

Result<std::string> run_script(const ScriptDef& script, const Json& variables, const ScriptLimits& limits,
                               std::stop_token stop, SecretSink* secrets) {
  auto runtime = script_runtime(script.runtime);
  if (!runtime) return fail(failure("不支持的 runtime: " + script.runtime));
  // Systems that ship only Python 3 have no "python" command.
  if (runtime->program == "python" && !on_path("python") && on_path("python3")) runtime->program = "python3";

  const std::string id = new_uuid_v4();
  const std::filesystem::path dir = temp_dir(limits);
  const auto script_path = dir / ("velkor_script_" + id + "." + runtime->extension);
  const auto vars_path = dir / ("velkor_script_" + id + ".vars.json");
  // Declared ahead of both writes and alive until the function returns, so the files are there for
  // as long as the child runs and the first is removed if writing the second fails.
  TempFiles files;
  if (auto written = write_exclusive(script_path, script.code, files); !written)
    return fail(failure("写入临时脚本失败: " + written.error().detail()));
  // Variables that are not an object are written as {}, so the script finds an object in either
  // case.
  if (auto written = write_exclusive(vars_path, dump_compact(variables.is_object() ? variables : Json::object()), files);
      !written)
    return fail(failure("写入临时脚本失败: " + written.error().detail()));

  SpawnOptions options;
  options.program = runtime->program;
  options.args = {script_path.string()};
  options.env[std::string(kScriptVarsEnv)] = vars_path.string();
  if (script.cwd) options.cwd = resolve_vars_str(*script.cwd, {variables, secrets});

  auto captured = run_capture(std::move(options), limits.timeout, std::move(stop), limits.max_output_bytes);
  if (!captured) return fail(failure("脚本进程启动失败: " + captured.error().detail()));
  // Cancellation is looked at before the time-out and the exit status, so a cancelled run is not
  // reported as a failed script.
  if (captured->cancelled) return fail(failure("工作流已被取消"));
  if (captured->timed_out) {
    const auto inner = failure("脚本执行超时 (" + std::to_string(limits.timeout.count()) + "s)");
    return fail(failure("脚本执行异常: " + inner.to_string()));
  }
  // The child may print any bytes; both streams are cleaned up before they go into a message or
  // the result.
  std::string out = sanitize_utf8(captured->out);
  std::string err = sanitize_utf8(captured->err);
  if (!captured->status.success()) {
    // -1 stands in when the status holds no exit code.
    const int code = captured->status.code.value_or(-1);
    return fail(failure("脚本失败 (exit " + std::to_string(code) + "):\nstdout: " + out + "\nstderr: " + err));
  }
  // Error output counts only when standard output is empty: "" and "done" give "done", while "42"
  // and "warning" give "42".
  return out.empty() ? err : out;
}

Result<std::string> execute_script_step(const Step& step, const ScriptDef& script, Json& variables,
                                        std::stop_token stop, SecretSink* secrets, ScriptLimits limits) {
  if (step.timeout_secs) {
    // A time-out past what a steady clock can count is no time-out at all: a hundred years stands for it,
    // which the clock's reading plus the limit still holds.
    constexpr std::uint64_t kMaxSeconds = std::uint64_t{100} * 365 * 24 * 3600;
    // The cap is 3,153,600,000 seconds, about 3.15e18 nanoseconds, against a signed 64-bit limit
    // of about 9.22e18. Taking the minimum first also keeps the cast to a signed type in range.
    // limits is a copy, so the caller's stays as it was.
    limits.timeout = std::chrono::seconds(static_cast<std::int64_t>(std::min(*step.timeout_secs, kMaxSeconds)));
  }
  auto output = run_script(script, variables, limits, std::move(stop), secrets);
  // A failed script returns before the capture, so no output of it is stored under the step's
  // capture setting.
  if (!output) return output;
  capture_output(step.capture, *output, variables, secrets);
  return output;
}

}  // namespace velkor::workflow
