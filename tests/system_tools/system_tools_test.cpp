/*
 * Runs the system tool handlers against the real machine: its memory and disk figures, its
 * environment and its live processes. Each test passes JSON arguments to a handler through call()
 * and compares the text or error in the ToolResult, much of it word for word. Process tests start
 * a NamedChild first, whose unique name and pid tell its row or signal apart from those of
 * everything else running. Kill tests then collect that child's exit status to see which signal
 * ended it. The last test reaches a handler through the registry instead, after registering the
 * base tools and then the system tools.
 */
#include "system_tools/system_tools.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/builtin/registrations.hpp"
#include "utils/cancel.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"

namespace velkor::system_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far below the 300 s that a NamedChild sleeps, so a status collected within this bound cannot
// come from the sleep running out.
constexpr auto kExitBound = 30s;

// A default-constructed stop token has no stop state, so a context made without an argument can
// never be cancelled.
tools::ToolCtx ctx_with(std::stop_token stop = {}) {
  tools::ToolCtx ctx;
  ctx.stop = std::move(stop);
  return ctx;
}

// A refusal the tests expect comes back as a ToolResult with success false. An outcome without a
// value is a test failure here, yet still becomes a failed result so the caller has something to
// inspect. EXPECT is used because gtest's ASSERT macros cannot return from a function with a
// result.
ToolResult call(tools::ToolOutcome (*handler)(const Json&, const tools::ToolCtx&), const Json& args,
                const tools::ToolCtx& ctx = ctx_with()) {
  auto outcome = handler(args, ctx);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome.value_or(ToolResult::failure("tool error"));
}

// A long sleep running under a name of its own (a copy of sleep), so name lookups find it and nothing else.
class NamedChild {
 public:
  // Returns only once /proc shows the new program, so a test may look it up straight away. A
  // constructor cannot use ASSERT, so a failed spawn is recorded and child_ stays empty.
  explicit NamedChild(const std::string& name) {
    const fs::path exe = dir_ / name;
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    auto child = spawn(SpawnOptions{.program = exe.string(), .args = {"300"}});
    EXPECT_TRUE(child) << (child ? "" : child.error().to_string());
    if (!child) return;
    child_.emplace(std::move(*child));
    // The spawn returns once the child has let go of our memory, a moment before the kernel gives it the
    // new program's name and arguments; the tests look it up by both.
    const fs::path proc = fs::path("/proc") / std::to_string(child_->pid());
    EXPECT_TRUE(testing::wait_until([&] {
      const auto comm = read_file_bytes(proc / "comm");
      const auto cmdline = read_file_bytes(proc / "cmdline");
      // The kernel keeps 15 bytes of the name in comm and ends it with a newline:
      // "vk_a_rather_long_process_name_..." reads "vk_a_rather_lon\n". Arguments in cmdline are
      // separated by NUL bytes, so the added '\0' makes the whole first argument match, not just
      // its beginning.
      return comm && cmdline && *comm == name.substr(0, 15) + "\n" && cmdline->starts_with(exe.string() + '\0');
    })) << name << " did not show up under its name";
  }
  // A child whose exit status is already known is left alone, as its pid may belong to another
  // process by then.
  ~NamedChild() {
    if (child_ && !child_->status()) (void)child_->terminate_group(1s);
  }
  // Like pid(), needs a child that was spawned: it dereferences child_ without a check.
  Child& child() { return *child_; }
  pid_t pid() const { return child_->pid(); }

 private:
  // Declared before child_, hence built first and destroyed last: the directory holding the
  // running executable outlives the child's handle.
  testing::TempDir dir_;
  std::optional<Child> child_;
};

// The stem, this process's id and a closing letter, so no name is a prefix of another test run's.
std::string unique_name(const char* stem) { return std::string(stem) + std::to_string(::getpid()) + "z"; }

TEST(SystemInfo, ReportsOsArchMemoryAndRootDiskInOrder) {
  const ToolResult result = call(system_info, Json::object());
  ASSERT_TRUE(result.success);
  const Json info = Json::parse(*result.output);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 2u);
  // A map sorted by key would put "arch" first, so this also holds Json to insertion order.
  EXPECT_EQ(keys[0], "os");
  EXPECT_EQ(keys[1], "arch");
  EXPECT_EQ(info["os"], "linux");
  ASSERT_TRUE(info.contains("memory"));
  const Json& mem = info["memory"];
  EXPECT_TRUE(mem["total_gb"].is_number_float());
  EXPECT_GT(mem["total_gb"].get<double>(), 0.0);
  EXPECT_LE(mem["available_gb"].get<double>(), mem["total_gb"].get<double>());
  // The tolerance leaves room for rounding: three figures each rounded to two decimals could be
  // off by 3 × 0.005 = 0.015 together.
  EXPECT_NEAR(mem["used_gb"].get<double>(), mem["total_gb"].get<double>() - mem["available_gb"].get<double>(), 0.02);
  ASSERT_TRUE(info.contains("disks"));
  ASSERT_EQ(info["disks"].size(), 1u);
  EXPECT_FALSE(info["disks"][0]["drive"].get<std::string>().empty());
  EXPECT_LE(info["disks"][0]["free_gb"].get<double>(), info["disks"][0]["total_gb"].get<double>());
}

TEST(SystemSleep, ClampsAndAnswersTheRequestedSeconds) {
  struct Case {
    Json seconds;
    std::string output;
  };
  // A negative wait becomes 0, while 0.01 passes through unchanged; the values are tiny because
  // these calls really sleep.
  for (const Case& c : {Case{-3, "Slept for 0.00s"}, Case{0, "Slept for 0.00s"}, Case{0.01, "Slept for 0.01s"}}) {
    const ToolResult result = call(system_sleep, Json{{"seconds", c.seconds}});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output, c.output) << c.seconds;
  }
}

TEST(SystemSleep, CancelledWaitAnswersTheNoProcessNoticeWithTheClampedSeconds) {
  StopSource source;
  // Stopped before any call, so even the 60 s case ends without waiting.
  source.request_stop();
  struct Case {
    Json args;
    std::string label;
  };
  // 90 is cut to 60, the string "5" is not read as a number and gives 1, and 2.5 keeps its
  // fraction.
  for (const Case& c : {Case{Json{{"seconds", 90}}, "system_sleep 60s"}, Case{Json{{"seconds", "5"}}, "system_sleep 1s"},
                        Case{Json{{"seconds", 2.5}}, "system_sleep 2.5s"}}) {
    // A fresh capture for each case, so the counts of one below cover this call alone.
    testing::LogCapture log;
    const ToolResult result = call(system_sleep, c.args, ctx_with(source.token()));
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.output.has_value());
    ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.error->starts_with("__CANCELLED__ ")) << *result.error;
    EXPECT_NE(result.error->find("命令「" + c.label + "」的等待已中止"), std::string::npos) << *result.error;
    // Cuts the number out of the label: the prefix has 13 characters and the closing "s" is one
    // more, hence 14. "system_sleep 2.5s" has 17, which leaves the 3 of "2.5".
    const std::string seconds = c.label.substr(std::string("system_sleep ").size(), c.label.size() - 14);
    EXPECT_EQ(log.matching("[BG] system_sleep 被取消").size(), 1u);
    EXPECT_EQ(log.matching("等待 " + seconds + "s，中止").size(), 1u) << c.label;
  }
}

TEST(SystemEnvGet, ReadsPlainVariablesAndRefusesCredentials) {
  testing::ScopedEnv env;
  env.set("VELKOR_OFFICE_PLAIN", "hello");
  // nullopt stands for an unset variable, which the tool reports as a success with a notice, not
  // as an error.
  env.set("NO_SUCH_VAR_OFFICE", std::nullopt);
  env.set("GITHUB_TOKEN", "ghp_secret_value");
  struct Case {
    Json key;
    bool success;
    std::string text;  // output on success, start of the error otherwise
  };
  const Case cases[] = {
      {"VELKOR_OFFICE_PLAIN", true, "VELKOR_OFFICE_PLAIN=hello"},
      {"NO_SUCH_VAR_OFFICE", true, "NO_SUCH_VAR_OFFICE is not set"},
      {5, false, "key is required"},
      {"", false, "key is required"},
      {"GITHUB_TOKEN", false, "GITHUB_TOKEN 看起来是密钥类变量"},
  };
  for (const Case& c : cases) {
    const ToolResult result = call(system_env_get, Json{{"key", c.key}});
    EXPECT_EQ(result.success, c.success) << c.key;
    if (c.success) {
      EXPECT_EQ(result.output, c.text);
    } else {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_TRUE(result.error->starts_with(c.text)) << *result.error;
      // The refusal may name the variable but must not repeat its value.
      EXPECT_EQ(result.error->find("ghp_secret_value"), std::string::npos);
    }
  }
  EXPECT_EQ(call(system_env_get, Json::object()).error, "key is required");
}

TEST(SystemEnvGet, SecretLookingNames) {
  for (const char* name : {"OPENAI_API_KEY", "openai_apikey", "GH_TOKEN", "AWS_SECRET_ACCESS_KEY", "MYSQL_PASSWORD",
                           "DB_PWD", "SSH_AUTH_SOCK_KEY", "KEY", "DEEPSEEK_API_KEY", "session_cookie", "GPG_PRIVATE"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  // Near misses: KEYBOARD_LAYOUT begins with KEY and PASSAGE_DIR with PASS, while PWD alone and
  // OLDPWD are directories although DB_PWD above counts as a secret.
  for (const char* name : {"HOME", "PATH", "PWD", "OLDPWD", "KEYBOARD_LAYOUT", "XAUTHORITY", "LANG", "DEEPSEEK_BASE_URL",
                           "PASSAGE_DIR"}) {
    EXPECT_FALSE(is_secret_name(name)) << name;
  }
}

TEST(ProcessList, ShowsARealChildAndHonoursFilterAndLimit) {
  const std::string name = unique_name("vkls");
  NamedChild probe(name);
  const ToolResult listed = call(process_list, Json{{"filter", name}});
  ASSERT_TRUE(listed.success);
  EXPECT_TRUE(listed.output->starts_with(name + " | PID:" + std::to_string(probe.pid()) + " | CPU:")) << *listed.output;
  // Rows are separated by newlines, so none at all means exactly one row.
  EXPECT_EQ(listed.output->find('\n'), std::string::npos);

  const ToolResult upper = call(process_list, Json{{"filter", "VKLS" + std::to_string(::getpid()) + "Z"}});
  // The CPU share moves between the two listings; the row is the same process.
  const std::string row_start = name + " | PID:" + std::to_string(probe.pid()) + " | CPU:";
  EXPECT_TRUE(upper.output->starts_with(row_start)) << "the filter ignores letter case: " << *upper.output;

  const ToolResult three = call(process_list, Json{{"limit", 3}});
  // Three rows have two newlines between them.
  EXPECT_EQ(std::count(three.output->begin(), three.output->end(), '\n'), 2);
  const ToolResult defaulted = call(process_list, Json{{"limit", -1}, {"filter", "PID:"}});
  // A negative limit falls back to a default of at most 50 rows, thus 49 newlines. A machine with
  // fewer processes passes too.
  EXPECT_LE(std::count(defaulted.output->begin(), defaulted.output->end(), '\n'), 49);
  // Zero is taken literally and yields no rows, unlike a negative limit.
  EXPECT_EQ(call(process_list, Json{{"limit", 0}}).output, "No matching processes found.");
  EXPECT_EQ(call(process_list, Json{{"filter", "no-process-is-called-this-" + name}}).output,
            "No matching processes found.");
}

TEST(ProcessKill, ByNameMatchesExactlyAndSignalsOnlyThatProcess) {
  const std::string name = unique_name("vkkill");
  NamedChild target(name);
  // Both names stay distinct even in comm: "vkkill", a pid of up to 7 digits, "z" and "x" make at
  // most 15 characters.
  NamedChild longer(name + "x");

  // A prefix of a running name matches nothing.
  const ToolResult prefix = call(process_kill, Json{{"name", name.substr(0, name.size() - 1)}});
  EXPECT_FALSE(prefix.success);
  EXPECT_NE(prefix.error->find("按进程名精确匹配"), std::string::npos) << *prefix.error;

  const ToolResult killed = call(process_kill, Json{{"name", name}});
  ASSERT_TRUE(killed.success) << killed.error.value_or("");
  EXPECT_EQ(killed.output, "Killed process '" + name + "' (PID " + std::to_string(target.pid()) + ")");
  // Collecting the status also reaps the child. Until then a zombie would keep its /proc entry and
  // name, and the repeated kill at the end could still find it.
  auto status = target.child().wait_for(kExitBound);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGTERM);
  auto other = longer.child().try_wait();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value()) << "a process whose name merely starts the same way keeps running";

  const ToolResult again = call(process_kill, Json{{"name", name}});
  EXPECT_FALSE(again.success) << "nothing left to match is a failure, not a success";
}

TEST(ProcessKill, NamesLongerThanTheKernelKeepsMatchByTheirStartName) {
  // The 30 characters of the stem already exceed the 15 in comm, so the pid that makes the name
  // unique is missing there and the match needs the longer name the program was started with.
  const std::string name = unique_name("vk_a_rather_long_process_name_");
  NamedChild target(name);
  const ToolResult killed = call(process_kill, Json{{"name", name}, {"force", true}});
  ASSERT_TRUE(killed.success) << killed.error.value_or("");
  auto status = target.child().wait_for(kExitBound);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
}

// A pid takes precedence over a name given with it. The missing pid, 2147483000, still fits a
// 32-bit int, so it tests the lookup and not number parsing.
TEST(ProcessKill, ByPidSignalsThatProcessAndReportsAMissingOne) {
  NamedChild target(unique_name("vkpid"));
  const ToolResult killed = call(process_kill, Json{{"pid", target.pid()}, {"name", "ignored-name"}});
  EXPECT_EQ(killed.output, "Killed PID " + std::to_string(target.pid()));
  auto status = target.child().wait_for(kExitBound);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGTERM);

  // Beyond any pid the kernel hands out.
  const ToolResult missing = call(process_kill, Json{{"pid", 2147483000}});
  EXPECT_FALSE(missing.success);
  EXPECT_NE(missing.error->find("不存在"), std::string::npos);
}

TEST(ProcessKill, RefusesTheProgramItselfAndCallsWithoutTarget) {
  const std::string refusal = "禁止kill自身进程，请遵守提示词规则。";
  const std::string own = fs::read_symlink("/proc/self/exe").stem().string();
  std::string shouted = own;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    Json args;
    std::string error;
  };
  // On POSIX, kill with pid 0 signals the caller's whole process group, this test included, so 0
  // is refused like the own pid. The own name is refused in other letter case and inside a longer
  // name. A negative pid, a pid given as a string and an empty name all count as no target.
  const Case cases[] = {
      {Json{{"pid", ::getpid()}}, refusal},
      {Json{{"pid", 0}}, refusal},
      {Json{{"name", shouted}}, refusal},
      {Json{{"name", "x" + own + ".exe"}}, refusal},
      {Json{{"name", ""}}, "Either pid or name must be provided"},
      {Json{{"pid", -5}}, "Either pid or name must be provided"},
      {Json{{"pid", "123"}}, "Either pid or name must be provided"},
      {Json::object(), "Either pid or name must be provided"},
  };
  for (const Case& c : cases) {
    const ToolResult result = call(process_kill, c.args);
    EXPECT_FALSE(result.success) << c.args;
    EXPECT_EQ(result.error, c.error) << c.args;
  }
}

TEST(SystemToolsRegistration, ReplacesThePendingHandlers) {
  // The order matters: the base tools go in first, and the system tools then replace their entries
  // of the same names.
  tools::ToolRegistry registry;
  tools::register_base_tools(registry);
  register_system_tools(registry);
  for (const char* name : {"system_info", "system_sleep", "system_env_get", "process_list", "process_kill"}) {
    const tools::ToolDef* def = registry.get(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->description, tools::kToolPendingText) << name;
  }
  EXPECT_EQ(registry.get("process_kill")->category, ToolCategory::SystemAutomation);
  EXPECT_EQ(registry.get("system_env_get")->category, ToolCategory::General);
  // Goes through the registry to show that the handler was replaced as well as the description. It
  // relies on this variable being unset in the environment of the test run.
  auto outcome = registry.execute("system_env_get", Json{{"key", "NO_SUCH_VAR_OFFICE_REG"}}, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->output, "NO_SUCH_VAR_OFFICE_REG is not set");
}

}  // namespace
}  // namespace velkor::system_tools
