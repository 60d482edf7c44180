/*
 * Runs real Python and Node scripts through run_script, execute_script_step and a whole stored
 * workflow, and checks the output, error text and files left behind. The fixture gives each test
 * fresh directories and a search path with just two interpreter links. Most tests go through its
 * run helper, which fills in the default limits, and read failures with error_of. Since scripts
 * get their temporary files under tmp, an empty tmp afterwards shows that success, failure,
 * timeout and cancellation alike clean up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/temp_env.hpp"
#include "utils/cancel.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/json_read.hpp"
#include "workflow/script_step.hpp"
#include "workflow/store.hpp"

namespace velkor::workflow {
namespace {

namespace fs = std::filesystem;

class ScriptStep : public ::testing::Test {
 protected:
  // The interpreters by their plain names, without wrappers (version-manager shims) that may stand first
  // on the search path.
  void SetUp() override {
    fs::create_symlink("/usr/bin/python3", interpreters / "python");
    fs::create_symlink("/usr/bin/node", interpreters / "node");
    path.set("PATH", interpreters.path().string());
  }

  // Members are destroyed in reverse order, so path goes before the directory its PATH value
  // names.
  testing::TempDir tmp;
  testing::TempDir interpreters;
  testing::ScopedEnv path;

  // temp_dir must stay tmp, or temp_is_empty would look at a directory no script uses and pass for
  // nothing.
  ScriptLimits limits() const {
    ScriptLimits l;
    l.temp_dir = tmp.path();
    l.timeout = std::chrono::seconds(60);
    return l;
  }
  Result<std::string> run(const std::string& runtime, const std::string& code, const Json& vars = Json::object(),
                          std::optional<ScriptLimits> l = std::nullopt, std::stop_token stop = {}) {
    return run_script(ScriptDef{runtime, code, std::nullopt}, vars, l.value_or(limits()), std::move(stop));
  }
  // EXPECT does not stop the test, so an unexpected success returns an empty string instead of
  // calling error() on a result that holds a value.
  std::string error_of(const Result<std::string>& r) {
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().to_string();
  }
  bool temp_is_empty() const { return fs::is_empty(tmp.path()); }
};

TEST_F(ScriptStep, PythonAndNodeReadTheirVariablesFromTheFile) {
  const Json vars = Json::parse(R"({"name": "世界", "n": 3})");
  auto py = run("python",
                "import json, os, stat, sys\n"
                "v = json.load(open(os.environ['VELKOR_VARS_FILE'], encoding='utf-8'))\n"
                "modes = [oct(os.stat(p).st_mode & 0o777) for p in (__file__, os.environ['VELKOR_VARS_FILE'])]\n"
                "print(json.dumps({'greet': 'hi ' + v['name'], 'n': v['n'] * 2, 'modes': modes}))\n",
                vars);
  ASSERT_TRUE(py) << py.error().to_string();
  // Both sides are parsed because json.dumps escapes non-ASCII characters, so the raw text would
  // differ. The modes show that the script and its variables file are readable and writable by
  // their owner alone.
  EXPECT_EQ(Json::parse(*py), Json::parse(R"({"greet": "hi 世界", "n": 6, "modes": ["0o600", "0o600"]})"));

  auto node = run("node",
                  "const v = JSON.parse(require('fs').readFileSync(process.env.VELKOR_VARS_FILE, 'utf8'));\n"
                  "process.stdout.write(String(v.n + 1));\n",
                  vars);
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ(*node, "4");
  EXPECT_TRUE(temp_is_empty());
}

// A script is the workflow's own code, run as the user: it inherits the program's environment whole (a key
// in it too, which the model's shell commands do not get).
TEST_F(ScriptStep, AScriptInheritsTheProgramsEnvironment) {
  path.set("DEEPSEEK_API_KEY", "sk-env-0123456789abcdef");
  path.set("GH_TOKEN", "ghp_envtoken0123456789");
  path.set("VELKOR_ORDINARY_SETTING", "plain");
  auto out = run("python",
                 "import os\n"
                 "print([os.environ.get(n, '-') for n in ('DEEPSEEK_API_KEY', 'GH_TOKEN', 'VELKOR_ORDINARY_SETTING')])\n");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "['sk-env-0123456789abcdef', 'ghp_envtoken0123456789', 'plain']\n");
}

TEST_F(ScriptStep, CodeIsNeverTemplated) {
  // A variable holding code must not become code: the placeholder reaches the interpreter as written.
  const Json vars = Json::parse(R"({"name": "x'); open('pwned', 'w'); print('"})");
  // Filled in, this line would become print('x'); open('pwned', 'w'); print('') and run three
  // statements instead of printing one string.
  auto out = run("python", "print('{{name}}')\n", vars);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "{{name}}\n");
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST_F(ScriptStep, OutputChoiceAndFailures) {
  struct ScriptCase {
    const char* code;
    bool ok;
    const char* want;
  };
  // With nothing on stdout, stderr becomes the result, and with neither the step still succeeds
  // with an empty string. A byte that is not valid UTF-8 turns into U+FFFD; its literal is split
  // before "b" because a C++ hex escape would swallow that letter as another digit. A failure
  // reports both streams, with print's own newline kept after "o", and death by signal shows as
  // exit -1.
  const ScriptCase cases[] = {
      {"print('word')", true, "word\n"},
      {"import sys; sys.stderr.write('only err')", true, "only err"},
      {"pass", true, ""},
      {"import sys; sys.stdout.buffer.write(b'a\\xffb')", true, "a\xEF\xBF\xBD" "b"},
      {"import sys; print('o'); sys.stderr.write('e'); sys.exit(3)", false,
       "Agent error: 脚本失败 (exit 3):\nstdout: o\n\nstderr: e"},
      {"import os, signal; os.kill(os.getpid(), signal.SIGKILL)", false,
       "Agent error: 脚本失败 (exit -1):\nstdout: \nstderr: "},
  };
  for (const auto& c : cases) {
    auto r = run("python", c.code);
    if (c.ok) {
      ASSERT_TRUE(r) << c.code << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.want) << c.code;
    } else {
      EXPECT_EQ(error_of(r), c.want) << c.code;
    }
    EXPECT_TRUE(temp_is_empty()) << c.code;
  }
}

TEST_F(ScriptStep, UnsupportedRuntimeCreatesNothing) {
  // Names must match exactly: case matters, and python3 is refused even though it is a real
  // executable name. An empty name gives a message that ends after the colon.
  for (const char* name : {"Python", "python3", "bash", ""}) {
    EXPECT_EQ(error_of(run(name, "print(1)")), std::string("Agent error: 不支持的 runtime: ") + name);
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(ScriptStep, TimeOutKillsAndCancellationEnds) {
  auto l = limits();
  l.timeout = std::chrono::seconds(0);  // zero is no "unlimited"
  // The timeout is an error of its own wrapped in the execution error, hence the prefix appearing
  // twice.
  EXPECT_EQ(error_of(run("python", "import time; time.sleep(600)", Json::object(), l)),
            "Agent error: 脚本执行异常: Agent error: 脚本执行超时 (0s)");
  EXPECT_TRUE(temp_is_empty());

  CancelFlag cancel;
  cancel.cancel();
  // The token is already stopped when the run begins. Cancellation has its own message, so a
  // missed one would surface as a 60-second timeout and fail the comparison.
  EXPECT_EQ(error_of(run("python", "import time; time.sleep(600)", Json::object(), std::nullopt, cancel.token())),
            "Agent error: 工作流已被取消");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ScriptStep, WorkingDirectoryIsTemplatedAndAMissingOneFailsToStart) {
  testing::TempDir work;
  const Json vars = {{"dir", work.path().string()}};
  // Unlike the code, the working directory is filled from the variables. The empty end matters,
  // since a trailing newline would become part of the path compared below.
  ScriptDef def{"python", "import os; print(os.getcwd(), end='')", "{{dir}}"};
  auto ok = run_script(def, vars, limits());
  ASSERT_TRUE(ok) << ok.error().to_string();
  // getcwd returns a path with symbolic links resolved, so both sides are made canonical.
  EXPECT_EQ(fs::canonical(*ok), fs::canonical(work.path()));

  def.cwd = (work / "missing").string();
  const std::string err = error_of(run_script(def, vars, limits()));
  EXPECT_TRUE(err.starts_with("Agent error: 脚本进程启动失败: ")) << err;
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ScriptStep, OutputIsCapped) {
  auto l = limits();
  l.max_output_bytes = 1000;
  auto r = run("python", "print('x' * 50000)", Json::object(), l);
  ASSERT_TRUE(r);
  // Going over the cap is still a success: the first 1000 bytes are kept, and the bound leaves
  // under 200 for anything added after them.
  EXPECT_LT(r->size(), 1200u);
  EXPECT_TRUE(r->starts_with(std::string(1000, 'x')));
}

TEST_F(ScriptStep, PythonFallsBackToPython3) {
  testing::TempDir bin;
  fs::create_symlink("/usr/bin/python3", bin / "python3");
  testing::ScopedEnv env;
  // Replaces the PATH from SetUp, so python3 is the only interpreter to be found while the runtime
  // is still called "python".
  env.set("PATH", bin.path().string());
  auto r = run("python", "print('py3')");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "py3\n");
}

TEST_F(ScriptStep, StepCapturesWithItsOwnTimeOut) {
  // A limit, and the largest a file can hold (beyond what a clock counts down: no limit in practice).
  for (const std::uint64_t secs : {std::uint64_t{30}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(secs);
    Step step;
    step.capture = "result";
    step.timeout_secs = secs;
    Json vars = Json::object();
    auto r = execute_script_step(step, ScriptDef{"python", "print(6 * 7)", std::nullopt}, vars, {}, nullptr, limits());
    ASSERT_TRUE(r) << r.error().to_string();
    // The script prints "42" and a newline, yet the captured variable is the number 42, not text.
    EXPECT_EQ(vars["result"], 42);
  }
}

// Run as a stored workflow's step: text in the code that looks like a placeholder (here a template the
// script fills itself) is the script's own, so the run neither fills it nor refuses the step over it.
TEST_F(ScriptStep, AStoredWorkflowRunsCodeHoldingPlaceholderText) {
  testing::TempDir root;
  WorkflowStore store{root / "plugin" / "workflows"};
  // In the raw string \n stays two characters, which the JSON parser turns into line breaks in the
  // code. The input title "Q3" reaches the script through its variables file, the output is
  // captured as html, and the second step asserts on exactly that text.
  auto wf = read_workflow(Json::parse(R"J({"id":"page","name":"Page","status":"Draft","steps":[
    {"id":"render","name":"render","capture":"html","do":{"script":{"runtime":"python","code":
      "import json, os\nv = json.load(open(os.environ['VELKOR_VARS_FILE'], encoding='utf-8'))\ntemplate = '<b>{{ rows[0] }}</b>'\nprint(template.replace('{{ rows[0] }}', v['title']), end='')\n"}}},
    {"id":"check","name":"check","do":{"assert":{"condition":{"equals":[{"var":"html"},"<b>Q3</b>"]}}}}
  ]})J"));
  ASSERT_TRUE(wf) << wf.error().to_string();
  ASSERT_TRUE(store.save(*wf));
  DispatchOptions options;
  options.script_limits = limits();
  StepDispatcher dispatcher(options);
  Executor executor(dispatcher, ExecutorOptions{});
  EventBus bus;
  auto out = executor.execute_v2({.workflow_id = "page", .store = &store, .events = &bus,
                                  .tools = [](const std::string&, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
                                    return std::unexpected("no tools here");
                                  },
                                  .inputs = Json{{"title", "Q3"}}});
  ASSERT_TRUE(out) << out.error().to_string();
  // Copied out, so the record does not depend on the lifetime of what get returns.
  const auto record = store.get("page")->run_history.front();
  ASSERT_EQ(record.steps.size(), 3u);
  EXPECT_EQ(record.steps[0].output_summary.value_or(""), "<b>Q3</b>");
  EXPECT_TRUE(temp_is_empty());
}

}  // namespace
}  // namespace velkor::workflow
