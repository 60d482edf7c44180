/*
 * Runs workflows written as JSON text through the compiler's checks and compares every finding, in
 * order, as one line of text. The step, tool, model, knowledge and variable tests go through
 * `validate_workflow_with`, whose tools, model registry and knowledge folder are optional and
 * widen what is checked. The call tests use `validate_calls` and `validate_call_report` instead,
 * which look the called workflows up in a store, here one held in memory. The collector that turns
 * messages into a report is also tested by itself.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/model_registry.hpp"
#include "support/temp_env.hpp"
#include "workflow/compiler.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow {
namespace {

// Both arguments are JSON arrays as text and are pasted in unescaped, so a caller must quote and
// escape what it puts in them. A step whose action cannot be read does not fail the reading; the
// checks report it later.
Workflow workflow_of(const std::string& steps, const std::string& inputs = "[]") {
  auto wf = read_workflow(Json::parse(R"({"id":"wf","name":"W","status":"Draft","steps":)" + steps +
                                      R"(,"inputs":)" + inputs + "}"));
  EXPECT_TRUE(wf) << wf.error().to_string();
  return *wf;
}

// Gives one line as severity, step, field, code/category and message. A missing step or field
// shows as `-`, but an empty step id shows as nothing, which leaves two spaces: `error  /id
// step_id/structure`. The subject is not part of the line, so a test that cares about it reads the
// diagnostic itself.
std::string located(const ValidationDiagnostic& d) {
  return d.severity + " " + d.step_id.value_or("-") + " " + d.field_path.value_or("-") + " " + d.code + "/" +
         d.category + " " + d.detail;
}

// Keeps the report's order, so a comparison with a list also pins which finding comes first.
std::vector<std::string> findings(const ValidationReport& r) {
  std::vector<std::string> out;
  for (const auto& d : r.diagnostics) out.push_back(located(d));
  return out;
}

// With the defaults there are no tools and no registry, and then tool names and chat models are
// not looked up: an unknown tool passes. Tests of other rules can therefore use a tool such as `t`
// without declaring it.
ValidationReport check(const std::string& steps, const std::vector<ToolDefinition>& tools = {},
                       const config::ModelRegistry* registry = nullptr, const std::string& inputs = "[]") {
  return Compiler::validate_workflow_with(workflow_of(steps, inputs), tools, registry);
}

TEST(CompilerStepChecks, FindingsPerStepKind) {
  // An empty `findings` means the steps must pass without even a warning.
  struct Row {
    const char* steps;
    std::vector<std::string> findings;
  };
  // Several rows work in pairs around a limit: `repeat` 100000 passes and 100001 does not; `pwsh`
  // passes and `Python` fails on its capital letter. A `continue` in an `if` within a loop is
  // accepted, as the loop still counts further down, while the step after the loop is outside it;
  // that one has `"break":false`, so the key decides the kind, not the value. A condition that
  // reads the variable its own step captures is warned about, because the capture comes later.
  // Three steps with one id give two errors, one for each repetition.
  const std::vector<Row> rows = {
      {"[]", {"warning - - validation/structure 工作流没有任何步骤"}},
      {R"([{"id":"a","name":"","do":{"tool":""}}])", {"error a /name required/missing 步骤 'a': name 不能为空"}},
      {R"([{"id":"","name":"n","do":{"tool":"t","with":{}}}])", {"error  /id step_id/structure 步骤 'n': id 为空"}},
      {R"([{"id":"a","name":"n","do":{"tool":"","with":null}}])",
       {"error a /do/tool required/missing Tool step 'n': tool is empty",
        "error a /do/with object/invalid Tool step 'n': params 不能为 null"}},
      {R"([{"id":"a","name":"n","do":{"seq":[]}}])", {"warning a /do/seq children/structure Seq step 'n' (a): 无子步骤"}},
      {R"([{"id":"a","name":"n","do":{"loop":{"do":[]}}}])",
       {"error a /do/loop loop/invalid Loop step 'n' (a): 缺少 for_each / repeat / until"}},
      {R"([{"id":"a","name":"n","do":{"loop":{"for_each":{"items":"x","as":""},"repeat":100001,"do":[]}}}])",
       {"error a /do/loop/for_each/as required/missing Loop step 'n': for_each 的 item_var 不能为空",
        "error a /do/loop loop/invalid Loop step 'n': repeat 100001 超过上限 100000（过大的固定循环次数通常 是误配，请检查数值或改用 until 条件循环）"}},
      {R"([{"id":"a","name":"n","do":{"loop":{"repeat":100000,"do":[]}}}])", {}},
      {R"([{"id":"a","name":"n","do":{"loop":{"until":{"always":true},"do":[]}}}])", {}},
      {R"([{"id":"a","name":"n","do":{"call":"","with":{}}}])",
       {"error a /do/call required/missing Call step 'n' (a): workflow_id 不能为空"}},
      {R"([{"id":"a","name":"n","do":{"wait":""}}])",
       {"warning a /do/wait wait/invalid Wait step 'n': prompt 和 auto 均为空，将立即通过"}},
      {R"([{"id":"a","name":"n","do":{"chat":""}}])", {"error a /do/chat required/missing Chat step 'n': message 不能为空"}},
      {R"([{"id":"a","name":"n","do":{"chat":"x","with":{"knowledge":["/nonexistent/k.md"]}}}])",
       {"warning a /do/with/knowledge knowledge/structure Chat step 'n': 知识库文件不存在: /nonexistent/k.md"}},
      {R"([{"id":"a","name":"n","do":{"script":{"runtime":"Python","code":""}}}])",
       {"error a /do/script/code required/missing Script step 'n': code 不能为空",
        "error a /do/script/runtime runtime/invalid Script step 'n': 不支持的 runtime 'Python'（支持: [\"python\", \"node\", \"ahk\", \"pwsh\"]）"}},
      {R"([{"id":"a","name":"n","do":{"script":{"runtime":"pwsh","code":"x"}}}])", {}},
      {R"([{"id":"a","name":"n","do":{"mcp":{"server":"","tool":""}}}])",
       {"error a /do/mcp/server required/missing Mcp step 'n': server 不能为空",
        "error a /do/mcp/tool required/missing Mcp step 'n': tool 不能为空"}},
      {R"([{"id":"a","name":"n","do":{"sleep":0}}])", {"error a /do/sleep positive/invalid Sleep step 'n': sleep 必须 > 0 (got 0)"}},
      {R"([{"id":"a","name":"n","do":{"sleep":-0.5}}])",
       {"error a /do/sleep positive/invalid Sleep step 'n': sleep 必须 > 0 (got -0.5)"}},
      {R"([{"id":"a","name":"n","do":{"break":true}}])",
       {"error a /do loop_control/structure 步骤 'n': break/continue 只能在 loop 内部使用"}},
      {R"([{"id":"l","name":"l","do":{"loop":{"repeat":2,"do":[{"id":"i","name":"i","do":{"if":{"condition":{"always":true},"then":[{"id":"b","name":"b","do":{"continue":true}}]}}}]}}},
          {"id":"after","name":"after","do":{"break":false}}])",
       {"error after /do loop_control/structure 步骤 'after': break/continue 只能在 loop 内部使用"}},
      {R"([{"id":"a","name":"n","do":"legacy"}])", {"warning a /do legacy/structure 步骤 'n': custom 类型，跳过类型校验"}},
      {R"([{"id":"a","name":"n","do":{"if":{"condition":{"regex":["(unclosed","x"]},"then":[]}}}])",
       {"error a /do/if/condition condition/invalid 步骤 'n': regex 模式 '(unclosed' 编译失败"}},
      {R"([{"id":"a","name":"n","do":{"if":{"condition":{"regex":["(a)\\1","x"]},"then":[]}}}])",
       {"error a /do/if/condition condition/invalid 步骤 'n': regex 模式 '(a)\\1' 编译失败"}},
      {R"j([{"id":"a","name":"n","do":{"if":{"condition":{"regex":["a(?=b)","x"]},"then":[]}}}])j",
       {"error a /do/if/condition condition/invalid 步骤 'n': regex 模式 'a(?=b)' 编译失败"}},
      {R"([{"id":"a","name":"n","do":{"if":{"condition":{"regex":["a\\Cb","x"]},"then":[]}}}])",
       {"error a /do/if/condition condition/invalid 步骤 'n': regex 模式 'a\\Cb' 编译失败"}},
      {R"([{"id":"a","name":"n","do":{"if":{"condition":{"regex":["^[^\\W\\d]+\\b\\s$","x"]},"then":[]}}}])", {}},
      {R"([{"id":"a","name":"n","do":{"if":{"condition":{"regex":[{"var":"p"},"x"]},"then":[]}},"capture":"p"}])",
       {"warning a /do/if/condition condition/invalid 条件步骤 'n': 变量 'p' 尚未被先前步骤捕获，求值将为 false（运行时可能由 inputs 注入）"}},
      {R"([{"id":"a","name":"n","do":{"tool":"t","with":{}}},{"id":"b","name":"m","do":{"seq":[{"id":"a","name":"x","do":{"tool":"t","with":{}}},{"id":"a","name":"y","do":{"tool":"t","with":{}}}]}}])",
       {"error a /id step_id/structure 重复的步骤 ID: 'a'", "error a /id step_id/structure 重复的步骤 ID: 'a'"}},
  };
  // The row's steps are printed on failure, since the rows have no names, and the remaining rows
  // still run.
  for (const auto& r : rows) EXPECT_EQ(findings(check(r.steps)), r.findings) << r.steps;
}

// The report places the problem on the outermost step that could not be read. The child `c` lacks
// a name, which makes the whole `seq` of `b` unreadable, so the finding belongs to `b` and `c` has
// none of its own.
TEST(CompilerStepChecks, AnActionThatNamesAKindButDoesNotReadIsAnErrorNotACustomStep) {
  const auto report = check(R"([{"id":"a","name":"n","do":{"break":1}},
                                {"id":"b","name":"m","do":{"seq":[{"id":"c","do":{"tool":"t"}}]}}])");
  EXPECT_FALSE(report.passed);
  EXPECT_EQ(findings(report),
            (std::vector<std::string>{
                "error a /do unreadable/invalid 步骤 'n': 动作无法读取（break: invalid type: integer `1`, expected a boolean）",
                "error b /do unreadable/invalid 步骤 'm': 动作无法读取（seq: missing field `name`）"}));
  // The value itself is kept as read, so nothing of the damaged step is lost when it is written back.
  EXPECT_EQ(to_compact(workflow_of(R"([{"id":"a","name":"n","do":{"break":1}}])").steps[0].action), R"({"break":1})");
}

TEST(CompilerStepChecks, ToolsAgainstTheirSchemas) {
  ToolDefinition t;
  t.function.name = "fetch";
  // `a/b~c` needs escaping in a field path: by the rules of JSON Pointer `~` becomes `~0` and `/`
  // becomes `~1`, giving `a~1b~0c`. The 7 is no name, so it is never reported as a missing
  // argument, yet it appears in the list that the message for non-object arguments prints.
  t.function.parameters = Json::parse(R"({"type":"object","required":["url","a/b~c",7]})");
  const std::vector<ToolDefinition> tools = {t};
  EXPECT_EQ(findings(check(R"([{"id":"a","name":"n","do":{"tool":"fetch","with":{}}}])", tools)),
            (std::vector<std::string>{
                "error a /do/with/url required/missing Tool step 'n' (fetch): 缺少必填参数 'url'",
                "error a /do/with/a~1b~0c required/missing Tool step 'n' (fetch): 缺少必填参数 'a/b~c'"}));
  // Arguments that are not an object give one error for the whole, not one for each required name.
  EXPECT_EQ(findings(check(R"([{"id":"a","name":"n","do":{"tool":"fetch","with":[1]}}])", tools)),
            std::vector<std::string>{
                R"(error a /do/with object/invalid Tool step 'n' (fetch): params 必须是对象（需要 [String("url"), String("a/b~c"), 7]）)"});
  EXPECT_EQ(findings(check(R"([{"id":"a","name":"n","do":{"tool":"nope","with":{}}}])", tools)),
            std::vector<std::string>{"error a /do/tool tool/structure Tool step 'n': 工具 'nope' 不在注册表中（拼写错误？）"});
  // The same step passes when no tools are given: an empty list means that nothing is known, not
  // that no tool exists.
  EXPECT_TRUE(check(R"([{"id":"a","name":"n","do":{"tool":"nope","with":{}}}])").passed);
}

TEST(CompilerStepChecks, ChatModelsAgainstTheConfiguration) {
  // `shared` is under both providers, `only1` just under `p1`, and `long-id-2` with its alias
  // `two` just under `p2`, so each way a lookup can end has a model to show it.
  auto registry = config::ModelRegistry::from_toml_text(
      "[[providers]]\nname = \"p1\"\nprovider_type = \"openai\"\napi_key = \"\"\n[[providers.models]]\nid = \"shared\"\n"
      "[[providers.models]]\nid = \"only1\"\n"
      "[[providers]]\nname = \"p2\"\nprovider_type = \"openai\"\napi_key = \"\"\n[[providers.models]]\nid = \"shared\"\n"
      "[[providers.models]]\nid = \"long-id-2\"\nalias = [\"two\"]\n");
  // Must stop the test on failure, because the lambda below dereferences the registry.
  ASSERT_TRUE(registry) << registry.error().to_string();
  auto chat = [&](const char* with) {
    return findings(check(std::string(R"([{"id":"a","name":"n","do":{"chat":"x","with":)") + with + "}}]", {}, &*registry));
  };
  // Two providers hold the id and the step names neither, which is an error; naming `p2` in the
  // next check settles it.
  EXPECT_EQ(chat(R"({"model":"shared"})"),
            std::vector<std::string>{"error a /do/with/model model/structure Chat step 'n': 模型 'shared' 在 registry 中有 2 个 provider 候选，必须指定 provider"});
  EXPECT_TRUE(chat(R"({"model":"shared","provider":"p2"})").empty());
  EXPECT_EQ(chat(R"({"model":"only1","provider":"p2"})"),
            std::vector<std::string>{"error a /do/with/model model/structure Chat step 'n': 模型 'only1' 不存在于 provider 'p2'"});
  // An alias names its entry under the provider that holds it, and nothing under another.
  EXPECT_TRUE(chat(R"({"model":"two","provider":"p2"})").empty());
  EXPECT_EQ(chat(R"({"model":"two","provider":"p1"})"),
            std::vector<std::string>{"error a /do/with/model model/structure Chat step 'n': 模型 'two' 不存在于 provider 'p1'"});
  // A model found nowhere is only a warning, unlike one missing from the provider the step names,
  // which is an error.
  EXPECT_EQ(chat(R"({"model":"ghost"})"),
            std::vector<std::string>{"warning a /do/with/model model/structure Chat step 'n': 模型 'ghost' 不在 registry 中，执行时无法精确路由"});
  // Without a registry even the ambiguous id passes, as there is nothing to look it up in.
  EXPECT_TRUE(findings(check(R"([{"id":"a","name":"n","do":{"chat":"x","with":{"model":"shared"}}}])")).empty());
}

// A chat step's knowledge entries are looked up where the step reads them: inside the knowledge folder
// when the check knows it (a path leading out of it is refused there), as written otherwise.
TEST(CompilerStepChecks, KnowledgeEntriesAreLookedUpWhereTheChatStepReadsThem) {
  velkor::testing::TempDir dir;
  const auto root = dir / "knowledge";
  dir.write("knowledge/notes/a.md", "a");
  // Lies beside the knowledge folder, not in it, so `../outside.md` names a file that does exist
  // seen from that folder.
  const std::string outside = dir.write("outside.md", "o").string();
  struct Row {
    std::string entry;
    bool in_folder;  // found when the folder is known
    bool as_written;  // found when it is not
  };
  // An absolute path into the folder is found either way. An absolute path outside it is found
  // only as written, and `../outside.md` in neither case: the folder refuses it although the file
  // is there, and as written it is taken from the test's working folder, which must not have such
  // a file, nor `notes/a.md`.
  const std::vector<Row> rows = {
      {"notes/a.md", true, false},
      {(root / "notes" / "a.md").string(), true, true},
      {"missing.md", false, false},
      {outside, false, true},
      {"../outside.md", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entry);
    // `dump()` adds the quotes and escapes the path, so that one with a backslash still makes
    // valid JSON.
    const Workflow wf = workflow_of(R"([{"id":"a","name":"n","do":{"chat":"x","with":{"knowledge":[)" + Json(r.entry).dump() + "]}}}]");
    // The message repeats the entry as the step wrote it, not the path it was resolved to.
    const std::vector<std::string> warned = {
        "warning a /do/with/knowledge knowledge/structure Chat step 'n': 知识库文件不存在: " + r.entry};
    EXPECT_EQ(findings(Compiler::validate_workflow_with(wf, {}, nullptr, root)),
              r.in_folder ? std::vector<std::string>{} : warned);
    EXPECT_EQ(findings(Compiler::validate_workflow_with(wf, {}, nullptr)), r.as_written ? std::vector<std::string>{} : warned);
  }
}

TEST(CompilerReferenceChecks, VariablesCapturesAndInputs) {
  // The order of steps matters: `count` is captured by `b`, so `a` is warned about it and `c` is
  // not. `params.x` and `ENV:HOME` give no finding. `city` counts as used through a mere
  // description and `declared` through its bare name, which leaves two unused inputs.
  // `inputs.zeta.x` is reported by its first part, `zeta`.
  const auto r = check(
      R"([{"id":"a","name":"first","description":"uses {{inputs.city}}","do":{"if":{"condition":{"equals":[{"var":"count"},"1"]},"then":[]}}},
          {"id":"b","name":"cap","capture":"count","do":{"tool":"t","with":{"q":"{{ item }} {{ _index }} {{ params.x }} {{ ENV:HOME }} {{ inputs.y }}"}}},
          {"id":"c","name":"later","do":{"assert":{"condition":{"not_empty":{"var":"count"}}}}},
          {"id":"d","name":"dotted","do":{"assert":{"condition":{"equals":[{"var":"result.total"},{"var":"_index"},{"var":"inputs.zeta.x"},{"var":"declared"}]}}}}])",
      {}, nullptr, R"([{"name":"city"},{"name":"declared"},{"name":"unused1"},{"name":"unused2"}])");
  // Errors come before warnings whatever step they belong to; the warnings follow the steps, with
  // the unused inputs last.
  EXPECT_EQ(findings(r),
            (std::vector<std::string>{
                "error - /inputs input_reference/variable 未声明的输入引用 {{inputs.y}}（请在 workflow.inputs 声明）",
                "error - /inputs input_reference/variable 未声明的输入引用 {{inputs.zeta}}（请在 workflow.inputs 声明）",
                "warning a /do/if/condition condition/invalid 条件步骤 'first': 变量 'count' 尚未被先前步骤捕获，求值将为 false（运行时可能由 inputs 注入）",
                "warning b /do/with variable/variable 步骤 'cap': 引用变量 'item' 尚未被先前步骤捕获（运行时可能由 inputs 注入）",
                "warning b /do/with variable/variable 步骤 'cap': 引用变量 '_index' 尚未被先前步骤捕获（运行时可能由 inputs 注入）",
                "warning d /do/assert/condition condition/invalid 条件步骤 'dotted': 变量 'result.total' 尚未被先前步骤捕获，求值将为 false（运行时可能由 inputs 注入）",
                "warning - /inputs unused_input/variable 输入 unused1 已声明但未被任何步骤引用",
                "warning - /inputs unused_input/variable 输入 unused2 已声明但未被任何步骤引用",
            }));
  // Index 2 is the first warning, after the two errors. The subject is the bare variable or input
  // name, without the `inputs.` that the message shows.
  EXPECT_EQ(r.diagnostics[2].subject, "count");
  EXPECT_EQ(r.diagnostics[0].subject, "y");
  // `rfind` with position 0 tests for a prefix: it can match only at the very start of the text.
  EXPECT_EQ(dump_compact(to_value(r)).rfind(R"({"passed":false,"warnings":[)", 0), 0u);
}

// A place set with `at` holds for all messages pushed after it until the next `at`, so `e1` and
// `e2` share theirs. The subject lasts as long and is cleared by the new place, hence none on
// `e3`. `w0` has no place set before it and gets the general code `validation` with null for step
// and field. It is pushed first but listed last, as errors go ahead of warnings.
TEST(ValidationReport, CollectorStampsAndOrder) {
  DiagnosticMessages errors, warnings;
  warnings.push("w0");
  errors.at("s", "/x", "c", "missing");
  errors.set_subject("v");
  errors.push("e1");
  errors.push("e2");
  errors.at("s", "/y", "c2", "invalid");
  errors.push("e3");
  const auto r = report(std::move(errors), std::move(warnings));
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(dump_compact(to_value(r)),
            R"({"passed":false,"warnings":["w0"],"errors":["e1","e2","e3"],"diagnostics":[)"
            R"({"code":"c","severity":"error","category":"missing","step_id":"s","field_path":"/x","detail":"e1","subject":"v"},)"
            R"({"code":"c","severity":"error","category":"missing","step_id":"s","field_path":"/x","detail":"e2","subject":"v"},)"
            R"({"code":"c2","severity":"error","category":"invalid","step_id":"s","field_path":"/y","detail":"e3"},)"
            R"({"code":"validation","severity":"warning","category":"structure","step_id":null,"field_path":null,"detail":"w0"}]})");
}

// A store of workflows in memory, counting reads.
struct MemoryStore final : WorkflowSource {
  std::map<std::string, Workflow> items;
  // Mutable because `get` is const in the interface yet has to count.
  mutable int reads = 0;
  // Counts misses too, and hands out a copy, so a check cannot change the stored workflow. An
  // unknown id gives an empty optional.
  std::optional<Workflow> get(std::string_view id) const override {
    ++reads;
    auto it = items.find(std::string(id));
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  // Stores under `id`, replacing an earlier entry. The name is made different from the id, so that
  // a message shows which of the two it prints.
  void add(const std::string& id, const std::string& steps, const std::string& inputs = "[]") {
    Workflow wf = workflow_of(steps, inputs);
    wf.id = id;
    wf.name = "name-" + id;
    items[id] = wf;
  }
};

// The text of one step that calls `target`; `with` is JSON text, pasted in as it is. The step id
// comes from the target, so several calls of one workflow in a list share the id, such as `c-B`.
std::string call(const std::string& target, const std::string& with = "null") {
  return R"({"id":"c-)" + target + R"(","name":"call )" + target + R"(","do":{"call":")" + target + R"(","with":)" + with + "}}";
}

TEST(CallChecks, TargetsShapesAndInputMappings) {
  MemoryStore store;
  // Only three of the five inputs must be mapped: `need`, `j` and `a/b`. `opt` is not required,
  // and `dflt` is required but has a default to fall back on.
  store.add("B", "[]", R"([{"name":"need","type":"number","required":true},{"name":"opt"},{"name":"dflt","required":true,"default":"x"},{"name":"j","type":"json","required":true},{"name":"a/b","required":true}])");
  // Five calls, whose errors follow in the same order: an unknown target; no mappings, for three
  // missing inputs; wrong types; null for both maps; an array for `with`. In the third, the
  // template passes for a number, as its value is known only when it runs, while the plain 3 does
  // not fit `a/b`. An output mapped to an empty string passes, one mapped to 5 does not, and null
  // is refused for `inputs` but not for `outputs`.
  Workflow a = workflow_of("[" + call("missing") + "," + call("B") + "," +
                           call("B", R"({"inputs":{"need":"{{ n }}","j":[1],"a/b":3},"outputs":{"x":5,"y":""}})") + "," +
                           call("B", R"({"inputs":null,"outputs":null})") + "," + call("B", "[1]") + "]");
  a.id = "A";
  const auto r = Compiler::validate_call_report(a, store);
  EXPECT_EQ(findings(r),
            (std::vector<std::string>{
                "error c-missing /do/call call_target/invalid Call step 'call missing': 目标工作流 'missing' 不存在",
                "error c-B /do/with/inputs/need call_input/missing Call step 'call B': 子工作流 'name-B' 缺少必填输入映射 'need'",
                "error c-B /do/with/inputs/j call_input/missing Call step 'call B': 子工作流 'name-B' 缺少必填输入映射 'j'",
                "error c-B /do/with/inputs/a~1b call_input/missing Call step 'call B': 子工作流 'name-B' 缺少必填输入映射 'a/b'",
                "error c-B /do/with/outputs/x parameters/invalid Call step 'call B': with.outputs.x 必须映射到父变量名字符串",
                "error c-B /do/with/inputs/a~1b call_input/invalid Call step 'call B': 输入映射 'a/b' 类型不符合子工作流声明",
                "error c-B /do/with/inputs parameters/invalid Call step 'call B': with.inputs 必须是对象",
                "error c-B /do/with parameters/invalid Call step 'call B': with 必须是对象",
            }));
  EXPECT_TRUE(r.warnings.empty());
  MemoryStore empty;
  EXPECT_TRUE(Compiler::validate_calls(workflow_of("[]"), empty).empty());
  // A workflow without call steps must not touch the store at all.
  EXPECT_EQ(empty.reads, 0);
}

TEST(CallChecks, CyclesAndTheDepthBound) {
  MemoryStore store;
  store.add("A", "[" + call("B") + "]");
  store.add("B", "[" + call("A") + "]");
  store.add("C", "[" + call("D") + "]");
  store.add("D", "[" + call("C") + "]");
  // `S` is never added to the store, so its call fails twice over: the target cannot be found, and
  // the cycle is still seen because the entry's own id begins the chain.
  Workflow self = workflow_of("[" + call("S") + "]");
  self.id = "S";
  EXPECT_EQ(Compiler::validate_calls(self, store),
            (std::vector<std::string>{"Call step 'call S': 目标工作流 'S' 不存在", "检测到循环调用链: S → S"}));
  EXPECT_EQ(Compiler::validate_calls(store.items["A"], store), std::vector<std::string>{"检测到循环调用链: A → B → A"});
  // The entry is not part of the cycle it leads into. The message shows the path from the entry to
  // the first repeated workflow, and the finding sits on the entry's own call step, the only one
  // its editor could point to.
  Workflow entry = workflow_of("[" + call("C") + "]");
  entry.id = "E";
  const auto r = Compiler::validate_call_report(entry, store);
  EXPECT_EQ(findings(r), std::vector<std::string>{"error c-C /do/call call_cycle/structure 检测到循环调用链: E → C → D → C"});

  // A chain of twelve that calls back to its first only from the twelfth is past the depth bound.
  MemoryStore chain;
  for (int i = 1; i <= 12; ++i)
    chain.add("w" + std::to_string(i), "[" + call(i == 12 ? "w1" : "w" + std::to_string(i + 1)) + "]");
  EXPECT_TRUE(Compiler::validate_calls(chain.items["w1"], chain).empty());
  // One workflow fewer and the ring is reported, once. The two chains together fix the bound: a
  // ring of eleven is found, a ring of twelve is not.
  MemoryStore eleven;
  for (int i = 1; i <= 11; ++i)
    eleven.add("w" + std::to_string(i), "[" + call(i == 11 ? "w1" : "w" + std::to_string(i + 1)) + "]");
  EXPECT_EQ(Compiler::validate_calls(eleven.items["w1"], eleven).size(), 1u);
}

}  // namespace
}  // namespace velkor::workflow
