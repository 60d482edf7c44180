/*
 * Turns the window's run commands into calls on one shared RunService, which the handlers using it
 * keep alive through their own shared_ptr copies. A message travels from SendArgs through
 * to_request into a SubmitRequest, and the outcome of submit comes back through window_answer.
 * Where a handler unwraps a refusal itself, it passes on the text and drops the code.
 * get_session_info is the one command that goes round the service and asks the shelf's
 * session_info.
 */
#include "src/commands/run_commands.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/command_registry.hpp"
#include "app/shelf/history.hpp"
#include "app/run/run_service.hpp"
#include "tools/background_ledger.hpp"

namespace velkor::app::run {}
namespace velkor::shell::run {
using namespace velkor::app;
using namespace velkor::app::run;

namespace {

// Records the frontend sends inside a command's arguments, decoded by their own readers.
struct RelationArg {
  agent::RelationConfig value;
  static constexpr std::string_view kCommandTypeName = "RelationConfig";
};
// The read reports failure as a value, but a from_json hook returns nothing, so the failure has to
// leave as an exception carrying the error's words. a.value is assigned only after a good read.
void from_json(const Json& j, RelationArg& a) {
  auto read = agent::RelationConfig::from_json(j);
  if (!read) throw std::invalid_argument(read.error().to_string());
  a.value = std::move(*read);
}

// Only message is a plain value. The others are optional, so a field left out stays distinct from
// one sent empty until to_request has passed it on.
struct SendArgs {
  std::string message;
  std::optional<std::vector<std::string>> images;
  std::optional<std::vector<HistoryArg>> history;
  std::optional<RelationArg> relation;
  std::optional<std::string> mode;
  std::optional<std::vector<ChatReference>> references;
  std::optional<std::string> sendId;
  std::optional<bool> newSession;
  static constexpr auto kArgs =
      std::tuple{command_arg("message", &SendArgs::message),       command_arg("images", &SendArgs::images),
                 command_arg("history", &SendArgs::history),       command_arg("relation", &SendArgs::relation),
                 command_arg("mode", &SendArgs::mode),             command_arg("references", &SendArgs::references),
                 command_arg("sendId", &SendArgs::sendId),         command_arg("newSession", &SendArgs::newSession)};
};

struct ModeArgs {
  std::string mode;
  static constexpr auto kArgs = std::tuple{command_arg("mode", &ModeArgs::mode)};
};
struct ActionArgs {
  std::string actionId;
  static constexpr auto kArgs = std::tuple{command_arg("actionId", &ActionArgs::actionId)};
};
struct AppendArgs {
  std::string actionId;
  std::string instruction;
  static constexpr auto kArgs =
      std::tuple{command_arg("actionId", &AppendArgs::actionId), command_arg("instruction", &AppendArgs::instruction)};
};
// The index goes to the service as it came: no range check is made here.
struct IndexArgs {
  std::uint64_t index = 0;
  static constexpr auto kArgs = std::tuple{command_arg("index", &IndexArgs::index)};
};

// Takes the arguments by value so that texts, images and history can be moved rather than copied.
// A field that was left out stays unset in the request, except newSession, which becomes false.
SubmitRequest to_request(SendArgs a) {
  SubmitRequest r;
  r.message = std::move(a.message);
  r.images = std::move(a.images);
  if (a.history) {
    // The optional must hold a list before push_back may reach into it. It also keeps an empty
    // history apart from a missing one: [] arrives as a list of size 0, no field as nullopt.
    r.history.emplace();
    for (auto& h : *a.history) r.history->push_back(std::move(h.value));
  }
  if (a.relation) r.relation = std::move(a.relation->value);
  r.mode = std::move(a.mode);
  r.references = std::move(a.references);
  r.send_id = std::move(a.sendId);
  r.new_session = a.newSession.value_or(false);
  return r;
}


}  // namespace

// Consumes the submission: reply and error text are moved out of it.
std::expected<ProcessInputResponse, std::string> window_answer(Submitted submitted) {
  if (submitted) return std::move(submitted->reply);
  if (submitted.error().code == SubmitRefusal::Finalizing) {
    // This refusal travels on the success path with success set to true, so a reader must look at
    // rejected to see that the message was not taken.
    return ProcessInputResponse{.success = true, .message = {}, .rejected = "finalizing", .steps_count = 0};
  }
  return std::unexpected(std::move(submitted.error().text));
}

void register_run_commands(CommandRegistry& registry, std::shared_ptr<RunService> s) {
  registry.add_typed<SendArgs>("send_message_cmd", [s](SendArgs a) -> std::expected<ProcessInputResponse, std::string> {
    return window_answer(s->submit(to_request(std::move(a))));
  });
  registry.add_typed<NoArgs>("get_chat_history",
                             [s](NoArgs) -> std::expected<std::vector<HistoryMessage>, std::string> {
                               auto history = s->chat_history();
                               if (!history) return std::unexpected(std::move(history.error().text));
                               return std::move(*history);
                             });
  registry.add_typed<NoArgs>("get_session_info", [](NoArgs) { return app::shelf::session_info(); });
  registry.add_typed<NoArgs>("get_current_mode", [s](NoArgs) { return s->current_mode(); });
  // The program registers the model configuration's own check first; this one serves where it is absent.
  if (!registry.contains("is_llm_configured")) {
    // The test above sees only what is registered by now, so the other check has to be in the
    // registry before this function runs.
    registry.add_typed<NoArgs>("is_llm_configured", [s](NoArgs) { return s->llm_configured(); });
  }
  registry.add_typed<ModeArgs>("set_mode", [s](ModeArgs a) -> std::expected<void, std::string> {
    // Only the failure carries a text; a mode that was switched answers with no value.
    if (auto switched = s->set_mode(a.mode); !switched) return std::unexpected(std::move(switched.error().text));
    return {};
  });
  registry.add_typed<NoArgs>("refine_skip", [s](NoArgs) {
    s->refine_skip();
    return std::string("refine skipped");
  });
  registry.add_typed<NoArgs>("retry_agent", [s](NoArgs) { return s->retry(); });
  registry.add_typed<NoArgs>("pause_execution", [s](NoArgs) { return s->pause(); });
  // The answer is a fixed word, whatever the service did with the id; terminate_execution and
  // refine_skip below and above answer in the same way.
  registry.add_typed<ActionArgs>("continue_execution", [s](ActionArgs a) {
    s->continue_execution(a.actionId);
    return std::string("continued");
  });
  registry.add_typed<ActionArgs>("terminate_execution", [s](ActionArgs a) {
    s->terminate_execution(a.actionId);
    return std::string("terminated");
  });
  registry.add_typed<NoArgs>("graceful_stop", [s](NoArgs) { return s->graceful_stop(); });
  registry.add_typed<NoArgs>("is_busy", [s](NoArgs) { return s->is_busy(); });
  registry.add_typed<NoArgs>("get_execution_state", [s](NoArgs) { return s->execution_state(); });
  registry.add_typed<AppendArgs>("append_instruction", [s](AppendArgs a) { return s->append_instruction(a.actionId, a.instruction); });
  registry.add_typed<NoArgs>("get_append_queue", [s](NoArgs) { return s->append_queue(); });
  registry.add_typed<IndexArgs>("remove_append_queue_item", [s](IndexArgs a) { return s->remove_append_queue_item(a.index); });
  registry.add_typed<NoArgs>("interrupt", [s](NoArgs) { return s->interrupt(); });
  registry.add_typed<NoArgs>("force_reset", [s](NoArgs) { return s->force_reset(); });
}

}  // namespace velkor::shell::run
