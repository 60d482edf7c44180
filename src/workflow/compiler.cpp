/*
 * Checks a workflow without running it and collects errors and warnings, each tied to a step and a
 * field path. One pass walks the steps in document order with a shared Ctx that remembers the step
 * ids, captured names and input uses seen so far, so the order of the walk decides which variables
 * count as known. Input references are gathered beforehand from the JSON form of the steps and
 * settled after the walk. A separate check follows call steps into other stored workflows,
 * compares their inputs and searches for call cycles.
 */
#include "workflow/compiler.hpp"

#include <re2/re2.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

#include "config/config_source.hpp"
#include "config/model_registry.hpp"
#include "utils/utf8.hpp"
#include "workflow/condition_pattern.hpp"
#include "workflow/inputs.hpp"
#include "workflow/json_write.hpp"
#include "workflow/knowledge_path.hpp"
#include "workflow/references.hpp"

namespace velkor::workflow {

namespace {

// The classes are spelt out: RE2's \s and \w are ASCII-only, while a template may be written with any
// Unicode white space and a capture name with any word character after its first.
const RE2& input_ref_re() {
  // Matches only the opening of a reference, so whatever follows the name does not matter: "{{
  // inputs.city" gives city. The static keeps the pattern compiled once for the process.
  static const RE2 re(R"(\{\{[\p{Z}\t\n\v\f\r\x{85}]*inputs\.([A-Za-z_][A-Za-z0-9_]*))");
  return re;
}
const RE2& var_ref_re() {
  static const RE2 re(R"(^[\p{Z}\t\n\v\f\r\x{85}]*([A-Za-z_][\p{L}\p{N}\p{M}\p{Pc}]*))");
  return re;
}

constexpr std::array<std::string_view, 4> kRuntimes = {"python", "node", "ahk", "pwsh"};

// Used for numbers in messages: 0.0 is shown as 0 and -1.5 stays -1.5.
std::string shortest(double d) {
  // The shortest decimal that reads back, without exponent or trailing ".0" for integers.
  Json j = d;
  std::string s = j.dump();
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// The state of one validation, built afresh for each workflow. `tools` and `registry` are borrowed
// pointers that must outlive it, and null means that the checks needing them are skipped.
struct Ctx {
  DiagnosticMessages errors;
  DiagnosticMessages warnings;
  std::vector<std::string> declared_inputs;
  std::set<std::string> seen_step_ids;
  std::set<std::string> defined_vars;
  const std::vector<ToolDefinition>* tools = nullptr;
  const config::ModelRegistry* registry = nullptr;
  // Where chat steps read their knowledge entries; empty: unknown, an entry is looked up as written.
  std::filesystem::path knowledge_root;
  // True while the walk is inside a loop body at any depth, also within an if or seq nested in
  // that body.
  bool in_loop = false;
  std::set<std::string> used_inputs;
  std::set<std::string> undeclared_inputs;

  // Whether a chat step will find the knowledge entry: inside the knowledge folder where it is known.
  bool knowledge_found(const std::string& entry) const {
    if (!knowledge_root.empty()) return confine_knowledge_path(knowledge_root, entry).has_value();
    std::error_code ec;
    (void)std::filesystem::status(entry, ec);
    return !ec && std::filesystem::exists(entry, ec);
  }

  // Points both lists at the same place, so the check that follows may push to either one.
  // `errors` has to come first because the strings are moved into `warnings` afterwards.
  void site(const Step& step, std::string path, std::string code, std::string category) {
    errors.at(step.id, path, code, category);
    warnings.at(step.id, std::move(path), std::move(code), std::move(category));
  }

  bool declared(const std::string& name) const {
    for (const auto& d : declared_inputs)
      if (d == name) return true;
    return false;
  }

  // Files the name as used or as undeclared, and finalize_inputs turns both sets into messages. As
  // they are sets, ten uses of one undeclared input give one error.
  void note_input_ref(const std::string& name) {
    if (name.empty()) return;
    (declared(name) ? used_inputs : undeclared_inputs).insert(name);
  }

  // A literal operand has no name to look up, so only variables go on.
  void check_var_ref(const VarRef& v, const std::string& step_name) {
    if (!v.is_var()) return;
    check_var_name(v.text, step_name);
  }

  // Works out whether a condition's variable can have a value at this point. A field reference is
  // judged by its root: one into `inputs` counts as a use of that input, and any other, such as
  // order.total, comes back here with "order".
  void check_var_name(const std::string& name, const std::string& step_name) {
    if (auto ref = parse_field_reference(name)) {
      if (ref->root == "inputs") {
        if (!ref->segments.empty())
          if (const auto* key = std::get_if<std::string>(&ref->segments.front())) note_input_ref(*key);
      } else {
        check_var_name(ref->root, step_name);
      }
      return;
    }
    // Reached by names that did not parse as a field reference. "inputs.a.b" counts as input a,
    // and a bare "inputs." gives an empty name, which note_input_ref drops.
    if (name.size() >= 7 && name.starts_with("inputs.")) {
      const std::string rest = name.substr(7);
      note_input_ref(rest.substr(0, rest.find('.')));
      return;
    }
    // A bare name can mean a declared input. If a step has captured the same name before, it means
    // that capture, and the input is not marked as used.
    if (declared(name) && !defined_vars.contains(name)) {
      used_inputs.insert(name);
      return;
    }
    // `_index` and ENV: names are never captured by a step, so a warning about a missing capture
    // would mislead.
    if (defined_vars.contains(name) || name == "_index" || (name.size() >= 4 && name.starts_with("ENV:"))) return;
    warnings.set_subject(name);
    warnings.push("条件步骤 '" + step_name + "': 变量 '" + name + "' 尚未被先前步骤捕获，求值将为 false（运行时可能由 inputs 注入）");
  }

  void validate_condition(const Condition& c, const std::string& step_name) {
    if (c.op == Condition::Op::Always) return;
    // Only a pattern written out in the workflow can be compiled now. One that comes from a
    // variable is known only when the step runs, and an empty one is passed over.
    if (c.op == Condition::Op::Regex && !c.operands.empty() && !c.operands.front().is_var() &&
        !c.operands.front().text.empty()) {
      if (!condition_pattern_compiles(c.operands.front().text)) errors.push("步骤 '" + step_name + "': regex 模式 '" + c.operands.front().text + "' 编译失败");
    }
    for (const auto& operand : c.operands) check_var_ref(operand, step_name);
  }

  // Looks for template variables in a step's parameters at any depth. In objects only the values
  // are visited, not the keys. An unknown name gives a warning and not an error, as it may still
  // be supplied when the run starts.
  void scan_refs(const Json& v, const std::string& step_name) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.find("{{") == std::string::npos) return;
      for (const auto& span : template_spans(s)) {
        const std::string_view trimmed = trim_white_space(span.inner);
        if (trimmed.size() > 3 && trimmed.starts_with("ENV:")) continue;
        std::string name;
        if (auto ref = parse_field_reference(span.inner)) {
          name = ref->root;
        } else {
          std::string group;
          // For a span that is not a plain field reference, the name it begins with is taken. A
          // span that begins with something else, such as a digit, names no variable and is
          // skipped.
          if (!RE2::PartialMatch(span.inner, var_ref_re(), &group)) continue;
          name = group;
        }
        // References into `inputs` are let through because validate_workflow_with has already
        // collected them, and reporting them here would give a second message.
        if (defined_vars.contains(name) || name == "params" || name == "inputs" || name.starts_with("inputs.") ||
            name.starts_with("ENV:"))
          continue;
        if (declared(name)) {
          used_inputs.insert(name);
          continue;
        }
        warnings.set_subject(name);
        warnings.push("步骤 '" + step_name + "': 引用变量 '" + name + "' 尚未被先前步骤捕获（运行时可能由 inputs 注入）");
      }
    } else if (v.is_array() || v.is_object()) {
      for (const auto& e : v) scan_refs(e, step_name);
    }
  }

  // Has to run after the walk, since an input may be used for the first time in the last step. The
  // location is set without a step id because these messages concern the workflow's input list.
  // Undeclared names come in sorted order, unused ones in the order of declaration.
  void finalize_inputs() {
    errors.at(std::nullopt, "/inputs", "input_reference", "variable");
    warnings.at(std::nullopt, "/inputs", "unused_input", "variable");
    for (const auto& name : undeclared_inputs) {
      errors.set_subject(name);
      errors.push("未声明的输入引用 {{inputs." + name + "}}（请在 workflow.inputs 声明）");
    }
    for (const auto& name : declared_inputs) {
      if (used_inputs.contains(name)) continue;
      warnings.set_subject(name);
      warnings.push("输入 " + name + " 已声明但未被任何步骤引用");
    }
  }

  void validate_steps(const std::vector<Step>& steps) {
    for (const auto& s : steps) validate_step(s);
  }

  void validate_step(const Step& step);
  void check_tool(const Step& step, const action::Tool& a);
  void check_chat(const Step& step, const action::Chat& a);
};

// Collects names in two ways: from spans that parse as field references, and by the pattern, which
// also catches an `inputs.` name at the start of a longer expression. `out` is a set, so a name
// found both ways counts once.
void collect_input_refs_in_value(const Json& v, std::set<std::string>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& span : template_spans(s)) {
      if (auto ref = parse_field_reference(span.inner); ref && ref->root == "inputs") {
        if (const auto* key = std::get_if<std::string>(&ref->segments.front())) out.insert(*key);
      }
    }
    re2::StringPiece input(s);
    std::string name;
    while (RE2::FindAndConsume(&input, input_ref_re(), &name)) out.insert(name);
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) collect_input_refs_in_value(e, out);
  }
}

// Checks the tool's name against the known definitions, then that the required parameters are
// present. The types of the values are not checked here.
void Ctx::check_tool(const Step& step, const action::Tool& a) {
  const std::string& name = step.name;
  site(step, "/do/tool", "tool", "structure");
  if (a.tool.empty()) {
    site(step, "/do/tool", "required", "missing");
    errors.push("Tool step '" + name + "': tool is empty");
  }
  if (a.with.is_null()) {
    site(step, "/do/with", "object", "invalid");
    errors.push("Tool step '" + name + "': params 不能为 null");
  } else if (tools) {
    const ToolDefinition* def = nullptr;
    for (const auto& t : *tools)
      if (t.function.name == a.tool) {
        def = &t;
        break;
      }
    if (!def) {
      errors.push("Tool step '" + name + "': 工具 '" + a.tool + "' 不在注册表中（拼写错误？）");
    } else if (const auto& params = def->function.parameters; params.is_object() && params.contains("required") &&
                                                               params["required"].is_array()) {
      const Json& required = params["required"];
      // Parameters that are not an object are accepted when the tool requires nothing. Otherwise
      // one error lists all required names, for example [String("path"), String("mode")], instead
      // of one error for each.
      if (!a.with.is_object()) {
        if (!required.empty()) {
          std::string list = "[";
          for (std::size_t i = 0; i < required.size(); ++i) {
            if (i) list += ", ";
            list += required[i].is_string() ? "String(" + required[i].dump() + ")" : required[i].dump();
          }
          list += "]";
          errors.at(step.id, "/do/with", "object", "invalid");
          errors.push("Tool step '" + name + "' (" + a.tool + "): params 必须是对象（需要 " + list + "）");
        }
      } else {
        for (const auto& r : required) {
          // An entry of `required` that is not a string cannot name a parameter and is skipped.
          if (!r.is_string() || a.with.contains(r.get<std::string>())) continue;
          // The name is escaped because it becomes one part of a slash-separated path; a slash
          // inside it would otherwise look like a further level.
          errors.at(step.id, "/do/with/" + escape_pointer(r.get<std::string>()), "required", "missing");
          errors.push("Tool step '" + name + "' (" + a.tool + "): 缺少必填参数 '" + r.get<std::string>() + "'");
        }
      }
    }
  }
  // The branches above may have left the location at a single parameter, so it is set again before
  // the variables are scanned.
  site(step, "/do/with", "variable", "variable");
  scan_refs(a.with, name);
}

void Ctx::check_chat(const Step& step, const action::Chat& a) {
  const std::string& name = step.name;
  site(step, "/do/chat", "required", "missing");
  if (a.message.empty()) errors.push("Chat step '" + name + "': message 不能为空");
  site(step, "/do/with/model", "model", "structure");
  // Without a registry, or without a model in the step, there is nothing to compare.
  if (registry && a.with.model) {
    const std::string& model = *a.with.model;
    if (a.with.provider) {
      // By id or by an alias of one of the segment's entries, as the step's client is found.
      if (!registry->find_named_entry(*a.with.provider, model))
        errors.push("Chat step '" + name + "': 模型 '" + model + "' 不存在于 provider '" + *a.with.provider + "'");
    } else {
      // Without a provider the model name alone must decide. One candidate passes, none gives a
      // warning, and two or more give an error because the choice would be ambiguous.
      const auto count = registry->find_model_candidates(model).size();
      if (count == 0) {
        warnings.push("Chat step '" + name + "': 模型 '" + model + "' 不在 registry 中，执行时无法精确路由");
      } else if (count > 1) {
        errors.push("Chat step '" + name + "': 模型 '" + model + "' 在 registry 中有 " + std::to_string(count) +
                    " 个 provider 候选，必须指定 provider");
      }
    }
  }
  if (a.with.knowledge) {
    site(step, "/do/with/knowledge", "knowledge", "structure");
    for (const auto& path : *a.with.knowledge) {
      // A missing knowledge file is a warning, so it does not block saving; the file may be put
      // there later.
      if (!knowledge_found(path)) warnings.push("Chat step '" + name + "': 知识库文件不存在: " + path);
    }
  }
}

// Nested step lists come back here through validate_steps, so the same rules hold at every depth.
// Each check sets its location with `site` before it pushes, as a message takes the place set
// last.
void Ctx::validate_step(const Step& step) {
  const std::string& name = step.name;
  site(step, "/id", "step_id", "structure");
  if (!step.id.empty()) {
    // One set serves the whole workflow, so a step in a loop body may not reuse the id of a
    // top-level step.
    if (!seen_step_ids.insert(step.id).second) errors.push("重复的步骤 ID: '" + step.id + "'");
  } else {
    errors.push("步骤 '" + name + "': id 为空");
  }
  if (name.empty()) {
    site(step, "/name", "required", "missing");
    errors.push("步骤 '" + step.id + "': name 不能为空");
    // The messages below name the step, so a step without a name gets this error alone for now,
    // and its action is checked once it has a name.
    return;
  }
  std::visit(
      [&](const auto& a) {
        using K = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<K, action::Tool>) {
          check_tool(step, a);
        } else if constexpr (std::is_same_v<K, action::Seq>) {
          site(step, "/do/seq", "children", "structure");
          if (a.steps.empty()) warnings.push("Seq step '" + name + "' (" + step.id + "): 无子步骤");
          validate_steps(a.steps);
        } else if constexpr (std::is_same_v<K, action::Loop>) {
          const LoopDef& l = a.def;
          site(step, "/do/loop", "loop", "invalid");
          // `for_each` is looked at first; repeat or until is demanded only where it is absent.
          if (l.for_each) {
            site(step, "/do/loop/for_each/as", "required", "missing");
            if (l.for_each->as.empty()) errors.push("Loop step '" + name + "': for_each 的 item_var 不能为空");
            site(step, "/do/loop/for_each/items", "variable", "variable");
            check_var_ref(l.for_each->items, name);
          } else if (!l.repeat && !l.until) {
            errors.push("Loop step '" + name + "' (" + step.id + "): 缺少 for_each / repeat / until");
          }
          // The limit itself is allowed: only a count above kRepeatLimit is an error.
          if (l.repeat && *l.repeat > kRepeatLimit) {
            site(step, "/do/loop", "loop", "invalid");
            errors.push("Loop step '" + name + "': repeat " + std::to_string(*l.repeat) + " 超过上限 " +
                        std::to_string(kRepeatLimit) +
                        "（过大的固定循环次数通常 是误配，请检查数值或改用 until 条件循环）");
          }
          if (l.until) {
            site(step, "/do/loop/until", "condition", "invalid");
            validate_condition(*l.until, name);
          }
          // The old value is restored instead of false. When an inner loop ends, a break later in
          // the outer body is still inside a loop and must pass.
          const bool was = in_loop;
          in_loop = true;
          validate_steps(l.body);
          in_loop = was;
        } else if constexpr (std::is_same_v<K, action::If>) {
          site(step, "/do/if/condition", "condition", "invalid");
          validate_condition(a.def.condition, name);
          validate_steps(a.def.then_steps);
          validate_steps(a.def.else_steps);
        } else if constexpr (std::is_same_v<K, action::Call>) {
          site(step, "/do/call", "required", "missing");
          // Only an empty id is reported. When called_workflow_id gives no value at all, the
          // comparison is false and nothing is pushed.
          if (called_workflow_id(a) == std::optional<std::string>(""))
            errors.push("Call step '" + name + "' (" + step.id + "): workflow_id 不能为空");
          site(step, "/do/with", "variable", "variable");
          scan_refs(a.with, name);
        } else if constexpr (std::is_same_v<K, action::Wait>) {
          site(step, "/do/wait", "wait", "invalid");
          // Either one is enough: a prompt to wait on, or automatic steps to run. With neither the
          // step has nothing to do, which is allowed but worth a warning.
          if (a.prompt.empty() && a.auto_steps.empty())
            warnings.push("Wait step '" + name + "': prompt 和 auto 均为空，将立即通过");
          validate_steps(a.auto_steps);
        } else if constexpr (std::is_same_v<K, action::Chat>) {
          check_chat(step, a);
        } else if constexpr (std::is_same_v<K, action::Script>) {
          site(step, "/do/script/code", "required", "missing");
          if (a.def.code.empty()) errors.push("Script step '" + name + "': code 不能为空");
          site(step, "/do/script/runtime", "runtime", "invalid");
          bool known = false;
          // The comparison is exact, so "Python" with a capital letter is refused.
          for (const auto r : kRuntimes) known = known || r == a.def.runtime;
          if (!known)
            errors.push("Script step '" + name + "': 不支持的 runtime '" + a.def.runtime +
                        "'（支持: [\"python\", \"node\", \"ahk\", \"pwsh\"]）");
        } else if constexpr (std::is_same_v<K, action::Assert>) {
          site(step, "/do/assert/condition", "condition", "invalid");
          validate_condition(a.def.condition, name);
        } else if constexpr (std::is_same_v<K, action::Mcp>) {
          site(step, "/do/mcp/server", "required", "missing");
          if (a.def.server.empty()) errors.push("Mcp step '" + name + "': server 不能为空");
          if (a.def.tool.empty()) {
            site(step, "/do/mcp/tool", "required", "missing");
            errors.push("Mcp step '" + name + "': tool 不能为空");
          }
        } else if constexpr (std::is_same_v<K, action::Sleep>) {
          site(step, "/do/sleep", "positive", "invalid");
          // Written as a negated comparison so that NaN is refused along with zero and negative
          // values.
          if (!(a.seconds > 0)) errors.push("Sleep step '" + name + "': sleep 必须 > 0 (got " + shortest(a.seconds) + ")");
        } else if constexpr (std::is_same_v<K, action::Break> || std::is_same_v<K, action::Continue>) {
          site(step, "/do", "loop_control", "structure");
          if (!in_loop) errors.push("步骤 '" + name + "': break/continue 只能在 loop 内部使用");
        } else {
          if (a.unread) {
            // The value names a kind but does not read as it: a damaged step, not a custom one.
            site(step, "/do", "unreadable", "invalid");
            errors.push("步骤 '" + name + "': 动作无法读取（" + *a.unread + "）");
          } else {
            site(step, "/do", "legacy", "structure");
            warnings.push("步骤 '" + name + "': custom 类型，跳过类型校验");
          }
        }
      },
      step.action);
  // Added last, so neither the step itself nor its nested steps can count on the capture, while
  // the steps after it can.
  if (step.capture) defined_vars.insert(*step.capture);
}

// The error location of the top-level call site whose chain is being searched.
void dfs(const WorkflowSource& store, const std::string& id, std::vector<std::string>& path,
         DiagnosticMessages& errors, std::uint32_t depth) {
  // Ends the search on very long chains without a message. A chain that leads to a workflow the
  // store does not have ends just as quietly below.
  if (depth > kCallDepthLimit) return;
  const auto wf = store.get(id);
  if (!wf) return;
  std::vector<CallSite> sites;
  collect_calls(wf->steps, sites);
  for (const auto& s : sites) {
    bool on_path = false;
    for (const auto& p : path) on_path = on_path || p == s.target;
    // `path` holds the workflows from the start to the current one. With A calling B, B calling C
    // and C calling B, the path is A, B, C when B turns up again, and the message reads A → B → C
    // → B. The target is not entered, so the search cannot go round in circles.
    if (on_path) {
      std::string chain;
      for (const auto& p : path) {
        if (!chain.empty()) chain += " → ";
        chain += p;
      }
      errors.push("检测到循环调用链: " + chain + " → " + s.target);
      continue;
    }
    path.push_back(s.target);
    dfs(store, s.target, path, errors, depth + 1);
    // Taken off again so that two branches may call the same workflow: only a repeat along one
    // chain is a cycle.
    path.pop_back();
  }
}

}  // namespace

// Flattens the nested steps into one list of call sites in document order. It appends to `out`, so
// the caller starts with an empty list. A new kind of step that holds child steps needs a branch
// here, or the calls inside it go unseen.
void collect_calls(const std::vector<Step>& steps, std::vector<CallSite>& out) {
  for (const auto& s : steps) {
    std::visit(
        [&](const auto& a) {
          using K = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<K, action::Call>) {
            // A step that names no workflow as text is refused by the run itself, before it calls anything.
            if (auto target = called_workflow_id(a)) out.push_back({s.id, std::move(*target), s.name, a.with});
          } else if constexpr (std::is_same_v<K, action::Seq>) {
            collect_calls(a.steps, out);
          } else if constexpr (std::is_same_v<K, action::Loop>) {
            collect_calls(a.def.body, out);
          } else if constexpr (std::is_same_v<K, action::If>) {
            collect_calls(a.def.then_steps, out);
            collect_calls(a.def.else_steps, out);
          } else if constexpr (std::is_same_v<K, action::Wait>) {
            collect_calls(a.auto_steps, out);
          }
        },
        s.action);
  }
}

ValidationReport Compiler::validate_workflow_with_tools(const Workflow& wf, const std::vector<ToolDefinition>& tools,
                                                      const std::shared_ptr<const config::ConfigSource>& config,
                                                      const std::filesystem::path& knowledge_root) {
  // `registry` points into the snapshot, which therefore has to stay in scope until the validation
  // has returned.
  const auto snapshot = config::snapshot_of(config);
  const auto& loaded = snapshot->registry;
  const config::ModelRegistry* registry = loaded && !loaded->providers.empty() ? &*loaded : nullptr;
  return validate_workflow_with(wf, tools, registry, knowledge_root);
}

ValidationReport Compiler::validate_workflow_with(const Workflow& wf, const std::vector<ToolDefinition>& tools,
                                                  const config::ModelRegistry* registry,
                                                  const std::filesystem::path& knowledge_root) {
  Ctx ctx;
  ctx.knowledge_root = knowledge_root;
  for (const auto& in : wf.inputs) ctx.declared_inputs.push_back(in.name);
  // An empty tool list is taken as "not known" and turns the lookup off; otherwise every tool step
  // would be reported as naming an unknown tool. The registry without providers is treated the
  // same way.
  ctx.tools = tools.empty() ? nullptr : &tools;
  ctx.registry = registry && !registry->providers.empty() ? registry : nullptr;
  for (auto& message : validate_specs(wf.inputs)) ctx.errors.push(std::move(message));
  std::set<std::string> refs;
  // Goes over the JSON form of each whole step, so references in any written field are found, not
  // only those in the parameters that scan_refs visits.
  for (const auto& step : wf.steps) collect_input_refs_in_value(to_value(step), refs);
  for (const auto& name : refs) ctx.note_input_ref(name);
  if (wf.steps.empty()) {
    ctx.warnings.push("工作流没有任何步骤");
  } else {
    ctx.validate_steps(wf.steps);
  }
  ctx.finalize_inputs();
  return report(std::move(ctx.errors), std::move(ctx.warnings));
}

// Works in two passes over the same call sites: first the target and its mapped inputs and
// outputs, then the cycles. A fault in one site's mapping ends only that site's check.
ValidationReport Compiler::validate_call_report(const Workflow& wf, const WorkflowSource& store) {
  DiagnosticMessages errors;
  DiagnosticMessages warnings;
  std::vector<CallSite> sites;
  collect_calls(wf.steps, sites);
  for (const auto& s : sites) {
    errors.at(s.step_id, "/do/call", "call_target", "invalid");
    const auto target = store.get(s.target);
    if (!target) {
      errors.push("Call step '" + s.step_name + "': 目标工作流 '" + s.target + "' 不存在");
      continue;
    }
    // A call without `with` is the same as one with an empty object, so the target's required
    // inputs are still reported as missing.
    const Json with = s.with.is_null() ? Json::object() : s.with;
    if (!with.is_object()) {
      errors.at(s.step_id, "/do/with", "parameters", "invalid");
      errors.push("Call step '" + s.step_name + "': with 必须是对象");
      continue;
    }
    Json inputs = Json::object();
    if (auto it = with.find("inputs"); it != with.end()) {
      if (!it->is_object()) {
        errors.at(s.step_id, "/do/with/inputs", "parameters", "invalid");
        errors.push("Call step '" + s.step_name + "': with.inputs 必须是对象");
        continue;
      }
      inputs = *it;
    }
    if (auto it = with.find("outputs"); it != with.end()) {
      errors.at(s.step_id, "/do/with/outputs", "parameters", "invalid");
      if (!it->is_object()) {
        // Unlike the faults above, a bad `outputs` does not skip the rest: the inputs of this call
        // are checked as well.
        errors.push("Call step '" + s.step_name + "': with.outputs 必须是对象");
      } else {
        for (auto m = it->begin(); m != it->end(); ++m) {
          if (m.value().is_string()) continue;
          errors.at(s.step_id, "/do/with/outputs/" + escape_pointer(m.key()), "parameters", "invalid");
          errors.push("Call step '" + s.step_name + "': with.outputs." + m.key() + " 必须映射到父变量名字符串");
        }
      }
    }
    // Driven by what the target declares. A required input with a default may be left out, as the
    // default fills it.
    for (const auto& in : target->inputs) {
      auto mapped = inputs.find(in.name);
      const bool present = mapped != inputs.end();
      errors.at(s.step_id, "/do/with/inputs/" + escape_pointer(in.name), "call_input", present ? "invalid" : "missing");
      if (present) {
        // A mapped text with a template gets its value only when the call runs, so its type cannot
        // be judged now.
        if (mapped->is_string() && mapped->get<std::string>().find("{{") != std::string::npos) continue;
        if (!input_value_fits(in.type, *mapped))
          errors.push("Call step '" + s.step_name + "': 输入映射 '" + in.name + "' 类型不符合子工作流声明");
      } else if (in.required && !in.default_value) {
        errors.push("Call step '" + s.step_name + "': 子工作流 '" + target->name + "' 缺少必填输入映射 '" + in.name + "'");
      }
    }
  }
  for (const auto& s : sites) {
    errors.at(s.step_id, "/do/call", "call_cycle", "structure");
    // A workflow that calls itself is caught by id, without a search.
    if (s.target == wf.id) {
      errors.push("检测到循环调用链: " + wf.id + " → " + s.target);
      continue;
    }
    // The workflow's own id heads the path, so a chain that comes back to it is reported before
    // dfs would load it from the store. The version being checked may thus differ from the stored
    // one.
    std::vector<std::string> path = {wf.id, s.target};
    dfs(store, s.target, path, errors, 1);
  }
  return report(std::move(errors), std::move(warnings));
}

std::vector<std::string> Compiler::validate_calls(const Workflow& wf, const WorkflowSource& store) {
  std::vector<CallSite> sites;
  collect_calls(wf.steps, sites);
  // Without call steps the store is not asked at all.
  if (sites.empty()) return {};
  return validate_call_report(wf, store).errors;
}

}  // namespace velkor::workflow
