/*
 * Registers the chat agent commands over two stores: the agent store for saved profiles, and the
 * workflow store for the settings that chat steps carry inline. The inline commands load a
 * workflow, walk its nested steps to the chat ones, and copy settings between a step's options and
 * ChatAgentInlineConfig. One table of member pairs drives that copy in both directions, while JSON
 * goes through a separate record description whose size is compared with the table at compile
 * time. An edit reaches the store only through the save at its end.
 */
#include "wfengine/chat_agent_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "wfengine/chat_agent_inline_fields.hpp"
#include "wfengine/chat_agents.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {
namespace {

using workflow::Step;

// Visits the chat steps at any depth inside the containers handled here, in list order, with the
// then branch before the else branch. Being a template, it serves const and mutable lists alike.
// An action type that comes to hold steps of its own needs a branch here, or the chat steps inside
// it are neither listed nor updated.
template <typename StepList, typename Visit>
void walk_chat_steps(StepList& steps, const Visit& visit) {
  for (auto& step : steps) {
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, workflow::action::Chat>) {
            visit(step, a);
          } else if constexpr (std::is_same_v<A, workflow::action::Seq>) {
            walk_chat_steps(a.steps, visit);
          } else if constexpr (std::is_same_v<A, workflow::action::Loop>) {
            walk_chat_steps(a.def.body, visit);
          } else if constexpr (std::is_same_v<A, workflow::action::If>) {
            walk_chat_steps(a.def.then_steps, visit);
            walk_chat_steps(a.def.else_steps, visit);
          } else if constexpr (std::is_same_v<A, workflow::action::Wait>) {
            walk_chat_steps(a.auto_steps, visit);
          }
        },
        step.action);
  }
}

std::string workflow_not_found(std::string_view id) { return fmt::format("Workflow not found: {}", id); }

// What `body` makes of the engine's workflow store. The store's runner passes JSON through, so the answer
// is kept here rather than sent through it; a runner that succeeds runs the body.
template <typename T>
using StoreWork = std::function<std::expected<T, std::string>(workflow::WorkflowStore&)>;
// Runs body inside with_store and brings its typed answer out through a local variable, so the
// answer never has to become JSON. T must be default constructible, as the variable exists before
// the body runs.
template <typename T>
std::expected<T, std::string> with_workflow_store(const WithWorkflowStore& with_store, const StoreWork<T>& body) {
  // A variable cannot have type void, so a bool that nobody reads takes its place.
  std::conditional_t<std::is_void_v<T>, bool, T> answer{};
  // Captures the answer and the body by reference, so the runner has to finish with this function
  // before it returns and must not keep it for later.
  auto ran = with_store([&](workflow::WorkflowStore& store) -> std::expected<Json, std::string> {
    auto made = body(store);
    if (!made) return std::unexpected(std::move(made.error()));
    if constexpr (!std::is_void_v<T>) answer = std::move(*made);
    return Json(nullptr);
  });
  // Covers both kinds of failure: an error of the runner itself, and one of the body, which was
  // passed through the runner as its own.
  if (!ran) return std::unexpected(std::move(ran.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return answer;
  }
}

}  // namespace

namespace {

// Ties a setting to its chat option. Both members must be optionals of the same T, so a pair of
// different types does not compile.
template <typename T>
struct InlineField {
  std::optional<T> ChatAgentInlineConfig::*inline_member;
  std::optional<T> workflow::ChatOpts::*opts_member;
};

// The twelve inline settings with the chat option each one stands for (their keys are the description's,
// chat_agent_inline_fields.hpp).
constexpr auto kInlineFields = std::tuple{
    InlineField<std::string>{&ChatAgentInlineConfig::model, &workflow::ChatOpts::model},
    InlineField<std::string>{&ChatAgentInlineConfig::model_display, &workflow::ChatOpts::model_display},
    InlineField<double>{&ChatAgentInlineConfig::temperature, &workflow::ChatOpts::temperature},
    InlineField<std::uint32_t>{&ChatAgentInlineConfig::max_tokens, &workflow::ChatOpts::max_tokens},
    InlineField<std::string>{&ChatAgentInlineConfig::system_prompt, &workflow::ChatOpts::system_prompt},
    InlineField<std::string>{&ChatAgentInlineConfig::agent_id, &workflow::ChatOpts::agent_id},
    InlineField<std::string>{&ChatAgentInlineConfig::persona, &workflow::ChatOpts::persona},
    InlineField<std::string>{&ChatAgentInlineConfig::goal, &workflow::ChatOpts::goal},
    InlineField<std::vector<std::string>>{&ChatAgentInlineConfig::constraints, &workflow::ChatOpts::constraints},
    InlineField<std::vector<std::string>>{&ChatAgentInlineConfig::requirements, &workflow::ChatOpts::requirements},
    InlineField<std::vector<std::string>>{&ChatAgentInlineConfig::knowledge, &workflow::ChatOpts::knowledge},
    InlineField<std::uint32_t>{&ChatAgentInlineConfig::max_iterations, &workflow::ChatOpts::max_iterations}};

// Calls f once per pair in table order. The parameter of f has to be generic, since the pairs
// differ in type.
template <typename F>
void for_each_inline_field(const F& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kInlineFields);
}

}  // namespace

// Copies whole optionals, so a setting that the step leaves unset stays unset and is not given a
// default.
ChatAgentInlineConfig ChatAgentInlineConfig::of(const workflow::ChatOpts& o) {
  ChatAgentInlineConfig c;
  for_each_inline_field([&](const auto& field) { c.*field.inline_member = o.*field.opts_member; });
  return c;
}

// Replaces instead of merging: an unset setting here clears the step's option, so a config without
// a temperature removes a step's 0.7. Options outside the table are left alone.
void ChatAgentInlineConfig::apply_to(workflow::ChatOpts& o) const {
  for_each_inline_field([&](const auto& field) { o.*field.opts_member = this->*field.inline_member; });
}

void to_json(Json& j, const ChatAgentInlineConfig& c) {
  j = records::write_record<chat_agent_inline_fields::kConfigRec>(c);
}

void from_json(const Json& j, ChatAgentInlineConfig& c) {
  using chat_agent_inline_fields::kConfigRec;
  // Stops the build when a setting is added to the table or to the description but not to both. It
  // compares the counts only, not which members they name.
  static_assert(kConfigRec.fields.size == std::tuple_size_v<decltype(kInlineFields)>, "every setting is described");
  // Two forms are accepted: an object with named settings, or an array that gives them by
  // position. Anything else is refused with a type error before reading starts.
  if (!j.is_object() && !j.is_array()) {
    throw std::invalid_argument(command_decode::invalid_type(j, "struct ChatAgentInlineConfig"));
  }
  // Read into a local first, so that c keeps its old value when a field is bad and this throws.
  ChatAgentInlineConfig read;
  const auto done = j.is_array() ? json_fields::read_record_seq<kConfigRec>(j, "", read)
                                 : json_fields::read_record<kConfigRec>(j, "", read);
  // A from_json function has no return value to carry an error, so the failure leaves as an
  // exception.
  if (!done) throw std::invalid_argument(done.error());
  c = std::move(read);
}

void to_json(Json& j, const InlineChatAgentEntry& e) {
  j = records::write_record<chat_agent_inline_fields::kEntryRec>(e);
}

void visit_chat_steps(const std::vector<Step>& steps,
                      const std::function<void(const Step&, const workflow::action::Chat&)>& visit) {
  walk_chat_steps(steps, visit);
}

// The callback may change a step in place, but it must not add steps to or remove them from a list
// being walked, because that would invalidate the loop's iterators.
void visit_chat_steps_mut(std::vector<Step>& steps, const std::function<void(Step&, workflow::action::Chat&)>& visit) {
  walk_chat_steps(steps, visit);
}

// The handlers keep their own copies of the agent store pointer and of the runner, so both stay
// usable after this function has returned.
void register_chat_agent_commands(CommandRegistry& registry, std::shared_ptr<ChatAgentStore> agents,
                                  WithWorkflowStore with_store) {
  registry.add_typed<NoArgs>("chat_agent_list", [agents](NoArgs) { return agents->list(); });
  registry.add_typed<NoArgs>("chat_agent_get_active", [agents](NoArgs) { return agents->get_active(); });
  registry.add_typed<ChatAgentSaveArgs>("chat_agent_save",
                                        [agents](ChatAgentSaveArgs a) -> std::expected<ChatAgentConfig, std::string> {
    // The config arrives as raw JSON and is decoded here because the decoding needs a value from
    // the store: the default profile's max_iterations. A bad config is reported as an invalid
    // argument of the command, and nothing is saved.
    auto profile = chat_agent_from_json(a.config.value, agents->default_profile().max_iterations);
    if (!profile) return std::unexpected(invalid_args_text("chat_agent_save", "config", profile.error()));
    return agents->save(std::move(*profile));
  });
  registry.add_typed<ChatAgentNameArgs>("chat_agent_delete", [agents](ChatAgentNameArgs a) { return agents->remove(a.name); });
  registry.add_typed<ChatAgentNameArgs>("chat_agent_set_active",
                                        [agents](ChatAgentNameArgs a) { return agents->set_active(a.name); });

  registry.add_typed<ChatAgentListInlineArgs>("chat_agent_list_inline", [with_store](ChatAgentListInlineArgs a) {
    using Entries = std::vector<InlineChatAgentEntry>;
    return with_workflow_store<Entries>(with_store, [&](workflow::WorkflowStore& store)
                                                        -> std::expected<Entries, std::string> {
      auto wf = store.get(a.workflowId);
      if (!wf) return std::unexpected(workflow_not_found(a.workflowId));
      Entries entries;
      // One entry per chat step, nested ones included. A workflow without chat steps gives an
      // empty list, not an error.
      visit_chat_steps(wf->steps, [&](const Step& step, const workflow::action::Chat& chat) {
        entries.push_back(InlineChatAgentEntry{wf->id, wf->name, step.id, step.name, ChatAgentInlineConfig::of(chat.with)});
      });
      return entries;
    });
  });
  registry.add_typed<ChatAgentUpdateInlineArgs>("chat_agent_update_inline", [with_store](ChatAgentUpdateInlineArgs a) {
    return with_workflow_store<void>(with_store, [&](workflow::WorkflowStore& store)
                                                     -> std::expected<void, std::string> {
      auto wf = store.get(a.workflowId);
      if (!wf) return std::unexpected(workflow_not_found(a.workflowId));
      std::size_t changed = 0;
      // The id is compared on chat steps only, so the id of another kind of step counts as not
      // found. The walk does not stop at a match: if several chat steps share the id, all of them
      // are changed.
      visit_chat_steps_mut(wf->steps, [&](Step& step, workflow::action::Chat& chat) {
        if (step.id != a.stepId) return;
        a.config.apply_to(chat.with);
        ++changed;
      });
      // Returns before the time is set and the workflow saved, so an unknown step id does not mark
      // the workflow as edited.
      if (changed == 0) return std::unexpected(fmt::format("Chat step not found: {}", a.stepId));
      // An edit of the workflow as a save from the canvas is: the list shows its time, and the canvas tells
      // by it that the copy it holds was changed outside.
      wf->updated_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      // Writes the whole workflow back, not just the step. The store's error is turned into text
      // because the command answers with strings.
      if (auto saved = store.save(*wf); !saved) return std::unexpected(saved.error().to_string());
      return {};
    });
  });
}

}  // namespace velkor::wfengine
