// The JSON a user takes away: every step as a node saying in one "tool" text what it runs, with its
// parameters beside it and its nested steps as children.

#include <cmath>

#include "workflow/json_write.hpp"
#include "utils/overloaded.hpp"
#include "workflow/store.hpp"

namespace velkor::workflow {

namespace {

// The export writes "+00:00" where the definition files write "Z".
std::string export_timestamp(Timestamp t) {
  std::string text = format_timestamp(t);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

Json optional_list(const std::optional<std::vector<std::string>>& items) {
  if (!items) return nullptr;
  Json out = Json::array();
  for (const auto& s : *items) out.push_back(s);
  return out;
}

Json convert_step(const Step& step);

Json convert_steps(const std::vector<Step>& steps) {
  Json out = Json::array();
  for (const auto& s : steps) out.push_back(convert_step(s));
  return out;
}

// Keys in the node's fixed order; absent parts are left out.
struct Node {
  std::string name;
  std::string description;
  std::optional<std::string> tool;
  std::optional<Json> params;
  Json children = Json::array();
  std::optional<Json> loop_def;

  Json to_json() && {
    Json out = Json::object();
    out["name"] = std::move(name);
    out["description"] = std::move(description);
    if (tool) out["tool"] = std::move(*tool);
    if (params) out["params"] = std::move(*params);
    if (!children.empty()) out["children"] = std::move(children);
    if (loop_def) out["loop_def"] = std::move(*loop_def);
    return out;
  }
};

Json branch_node(const char* name, const std::vector<Step>& steps) {
  Node n{name, "", std::nullopt, std::nullopt, convert_steps(steps), std::nullopt};
  return std::move(n).to_json();
}

Json convert_step(const Step& step) {
  Node n{step.name, step.description, std::nullopt, std::nullopt, Json::array(), std::nullopt};
  std::visit(Overloaded{
                 [&](const action::Tool& a) {
                   n.tool = a.tool;
                   n.params = a.with;
                 },
                 [&](const action::Seq& a) { n.children = convert_steps(a.steps); },
                 [&](const action::Loop& a) {
                   n.tool = "loop";
                   n.children = convert_steps(a.def.body);
                   n.loop_def = to_value(a.def);
                 },
                 [&](const action::If& a) {
                   n.tool = "if";
                   n.children.push_back(branch_node("then", a.def.then_steps));
                   if (!a.def.else_steps.empty()) n.children.push_back(branch_node("else", a.def.else_steps));
                 },
                 [&](const action::Call& a) {
                   n.tool = "call:" + called_workflow_id(a).value_or(a.workflow_id);
                   n.params = a.with;
                 },
                 [&](const action::Wait& a) {
                   n.tool = "wait";
                   n.params = Json{{"prompt", a.prompt}};
                   n.children = convert_steps(a.auto_steps);
                 },
                 [&](const action::Chat& a) {
                   n.tool = "chat_agent";
                   Json p = Json::object();
                   p["message"] = a.message;
                   p["screenshot"] = a.with.screenshot;
                   p["max_iterations"] = a.with.max_steps ? Json(*a.with.max_steps) : Json(nullptr);
                   p["tools"] = optional_list(a.with.tools);
                   p["knowledge"] = optional_list(a.with.knowledge);
                   n.params = std::move(p);
                 },
                 [&](const action::Script& a) {
                   n.tool = "script:" + a.def.runtime;
                   Json p = Json::object();
                   p["runtime"] = a.def.runtime;
                   p["code"] = a.def.code;
                   n.params = std::move(p);
                 },
                 [&](const action::Assert& a) {
                   n.tool = "assert";
                   n.params = Json{{"message", a.def.message ? Json(*a.def.message) : Json(nullptr)}};
                 },
                 [&](const action::Mcp& a) {
                   n.tool = "mcp:" + a.def.server + "::" + a.def.tool;
                   n.params = a.def.with;
                 },
                 [&](const action::Sleep& a) {
                   n.tool = "system_sleep";
                   n.params = Json{{"seconds", std::isfinite(a.seconds) ? Json(a.seconds) : Json(nullptr)}};
                 },
                 [&](const action::Break&) {
                   n.name = "_break";
                   n.description.clear();
                   n.tool = "break";
                 },
                 [&](const action::Continue&) {
                   n.name = "_continue";
                   n.description.clear();
                   n.tool = "continue";
                 },
                 [&](const action::Custom&) {
                   n.tool = "custom";
                   n.description = "custom step";
                 },
             },
             step.action);
  return std::move(n).to_json();
}

}  // namespace

std::string WorkflowStore::export_json(const Workflow& wf, Timestamp now) {
  Json doc = Json::object();
  doc["name"] = wf.name;
  doc["version"] = 1;
  doc["created_at"] = export_timestamp(wf.created_at.value_or(now));
  doc["updated_at"] = export_timestamp(wf.updated_at.value_or(now));
  doc["parameters"] = Json::object();
  doc["steps"] = convert_steps(wf.steps);
  try {
    return dump_pretty(doc);
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace velkor::workflow
