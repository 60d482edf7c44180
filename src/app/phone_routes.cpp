/*
 * Turns the phone's HTTP requests into calls on the run service, the shelf, the approvals, the
 * workflow engine and the model settings, and their outcomes into status codes and JSON. A request
 * first passes a wrapper that reads its query and body and checks the token, and then reaches a
 * small function that does the work. phone_route_deps gathers what those functions need in one
 * record, which the handlers share by a pointer to const. add_phone_routes hangs the registration
 * onto a host's options, so a server takes the routes up when it is built from those options.
 */
#include "app/phone_routes.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/pause.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "agent/relation.hpp"
#include "app/application.hpp"
#include "app/approvals/approvals.hpp"
#include "app/emitter.hpp"
#include "app/interaction/refine.hpp"
#include "app/model_settings/llm.hpp"
#include "app/model_settings/model_switch.hpp"
#include "app/refine_deps.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "app/run/run_service.hpp"
#include "app/shelf/shelf.hpp"
#include "app/window_shell.hpp"
#include "core/command_registry.hpp"
#include "core/strict_json.hpp"
#include "core/texts.hpp"
#include "custom_agents/store.hpp"
#include "memory/memory_commands.hpp"
#include "mobile/lifecycle.hpp"
#include "mobile/server.hpp"
#include "utils/data_folder.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"
#include "wfengine/engine.hpp"

namespace velkor::app {

namespace {

using mobile::MobileCtx;
using mobile::Request;
using mobile::Response;
using Deps = std::shared_ptr<const PhoneRouteDeps>;

namespace ev = agent::events;

// Starts the 422 answers written here. A refusal by read_auth_query or read_json_body is passed on
// in its own words instead.
constexpr std::string_view kBodyRejection = "Failed to deserialize the JSON body into the target type: ";

// ---- bodies ----------------------------------------------------------------------------------------------

struct HistoryBody {
  // HistoryMessage is wrapped so that the body decoder finds a from_json and a type name for it
  // here, while the reading itself stays with HistoryMessage::from_json.
  HistoryMessage value;
  static constexpr std::string_view kCommandTypeName = "HistoryMessage";
};
// from_json returns nothing, so a refusal by the value's own reader can leave only as an
// exception; it carries the reader's text along.
void from_json(const Json& j, HistoryBody& a) {
  auto read = HistoryMessage::from_json(j);
  if (!read) throw std::invalid_argument(read.error().to_string());
  a.value = std::move(*read);
}

struct RelationBody {
  agent::RelationConfig value;
  static constexpr std::string_view kCommandTypeName = "RelationConfig";
};
// Works as the history wrapper does: RelationConfig's own reader decides, and its error text
// travels in the exception.
void from_json(const Json& j, RelationBody& a) {
  auto read = agent::RelationConfig::from_json(j);
  if (!read) throw std::invalid_argument(read.error().to_string());
  a.value = std::move(*read);
}

// Apart from `message` the members are optional, which lets post_message tell an absent member
// from an empty one: without `relation` it uses the kept relation, and without `history` the
// request has none. The names in kArgs are the wire names, and message_body_as_object repeats
// them, so a new member has to be added in both places.
struct MobileMessage {
  std::string message;
  std::optional<std::vector<std::string>> images;
  std::optional<std::vector<HistoryBody>> history;
  std::optional<RelationBody> relation;
  std::optional<std::string> mode;
  std::optional<std::vector<run::ChatReference>> references;
  std::optional<std::string> send_id;
  std::optional<bool> new_session;
  static constexpr auto kArgs = std::tuple{
      command_arg("message", &MobileMessage::message),       command_arg("images", &MobileMessage::images),
      command_arg("history", &MobileMessage::history),       command_arg("relation", &MobileMessage::relation),
      command_arg("mode", &MobileMessage::mode),             command_arg("references", &MobileMessage::references),
      command_arg("send_id", &MobileMessage::send_id),       command_arg("new_session", &MobileMessage::new_session)};
};

struct ActionBody {
  std::string action_id;
  static constexpr auto kArgs = std::tuple{command_arg("action_id", &ActionBody::action_id)};
};
struct WorkflowBody {
  std::string workflow_id;
  static constexpr auto kArgs = std::tuple{command_arg("workflow_id", &WorkflowBody::workflow_id)};
};
// Also the body of /user-input-reject, where `value` is read with the record but not used.
struct UserInputBody {
  std::string action_id;
  std::string value;
  static constexpr auto kArgs = std::tuple{command_arg("action_id", &UserInputBody::action_id),
                                           command_arg("value", &UserInputBody::value)};
};
// The three answer members are weighed together in post_confirm: `approved` decides first, and
// `session` counts only beside a named `tool`.
struct ConfirmBody {
  std::string action_id;
  bool approved = false;
  std::optional<bool> session;
  std::optional<std::string> tool;
  static constexpr auto kArgs =
      std::tuple{command_arg("action_id", &ConfirmBody::action_id), command_arg("approved", &ConfirmBody::approved),
                 command_arg("session", &ConfirmBody::session), command_arg("tool", &ConfirmBody::tool)};
};
struct ModeBody {
  std::string mode;
  static constexpr auto kArgs = std::tuple{command_arg("mode", &ModeBody::mode)};
};
struct SwitchSessionBody {
  std::string id;
  std::optional<std::string> mode;
  static constexpr auto kArgs =
      std::tuple{command_arg("id", &SwitchSessionBody::id), command_arg("mode", &SwitchSessionBody::mode)};
};
struct SwitchModelBody {
  std::string provider;
  std::string model;
  std::optional<std::string> mode;
  static constexpr auto kArgs =
      std::tuple{command_arg("provider", &SwitchModelBody::provider), command_arg("model", &SwitchModelBody::model),
                 command_arg("mode", &SwitchModelBody::mode)};
};
struct RatingBody {
  std::uint8_t rating = 0;
  std::string comment;
  std::string tools_summary;
  std::string steps_json;
  std::string session_id;
  std::string goal;
  static constexpr auto kArgs =
      std::tuple{command_arg("rating", &RatingBody::rating),         command_arg("comment", &RatingBody::comment),
                 command_arg("tools_summary", &RatingBody::tools_summary),
                 command_arg("steps_json", &RatingBody::steps_json), command_arg("session_id", &RatingBody::session_id),
                 command_arg("goal", &RatingBody::goal)};
};

// The record of a JSON body, or the server's 422 naming the member that could not be read.
template <typename Body>
std::expected<Body, Response> read_record(const Json& body) {
  // Refused before decoding, which also catches an array that message_body_as_object handed back
  // unchanged.
  if (!body.is_object()) {
    return std::unexpected(Response::text(422, std::string(kBodyRejection) + "expected a JSON object"));
  }
  auto decoded = command_decode::decode_args<Body>("body", body);
  if (!decoded) return std::unexpected(Response::text(422, std::string(kBodyRejection) + decoded.error()));
  return std::move(*decoded);
}

// /message also takes its body as an array of its eight members in their declared order.
Json message_body_as_object(Json body) {
  // The position alone gives a value its name, so this order is part of the protocol. The array
  // ["hi", null, null, null, "leader", null, "s1", false] becomes message "hi", mode "leader",
  // send_id "s1" and new_session false, with null under the other four names.
  static constexpr std::array<const char*, 8> kMembers = {"message", "images",     "history", "relation",
                                                          "mode",    "references", "send_id", "new_session"};
  // Any other body goes on as it is: an object is decoded by its names, while an array of seven or
  // nine values is refused by read_record with 422.
  if (!body.is_array() || body.size() != kMembers.size()) return body;
  Json object = Json::object();
  for (std::size_t i = 0; i < kMembers.size(); ++i) object[kMembers[i]] = body[i];
  return object;
}

// ---- the common shapes of the routes ----------------------------------------------------------------------

// Query, then the token: routes without a body.
template <typename F>
mobile::Handler plain(const MobileCtx& ctx, F route) {
  // The context and the route are copied into the handler, because it runs long after the
  // references given here are gone. A query that cannot be read is answered before the token is
  // looked at, and the route runs only once both checks have passed.
  return [ctx, route](const Request& r) -> Response {
    auto query = mobile::read_auth_query(r);
    if (!query) return query.error();
    if (!ctx.authorized(r)) return Response::empty(401);
    return route(r, *query);
  };
}

using Shape = Json (*)(Json);

// The query and the body of a request as the route's record, or the readers' refusal.
template <typename Body>
std::expected<Body, Response> read_request(const Request& r, Shape shape = nullptr) {
  // The checks run in a fixed order and the first failure is the answer: query, JSON syntax,
  // repeated members, then the record's own members. with_body and phone_body_refusal both come
  // through here, so a request gets the same refusal from either. A null `shape` means that the
  // route takes its body only as an object.
  auto query = mobile::read_auth_query(r);
  if (!query) return std::unexpected(std::move(query.error()));
  auto json = mobile::read_json_body(r);
  if (!json) return std::unexpected(std::move(json.error()));
  // A member named twice would leave it to the reader which of the two counts.
  if (auto unique = parse_json_unique_keys(r.body); !unique) {
    // The check parses the raw request text a second time, because it needs the body as it was
    // sent and not the value already built from it.
    return std::unexpected(Response::text(422, std::string(kBodyRejection) + unique.error().detail()));
  }
  // The shape is applied after the duplicate check and before the record is read, so an array body
  // of /message is already an object when read_record asks for one.
  return read_record<Body>(shape != nullptr ? shape(std::move(*json)) : std::move(*json));
}

// Query, body, then the token: a request the readers refuse gets their answer even without a token.
template <typename Body, typename F>
mobile::Handler with_body(const MobileCtx& ctx, F route, Shape shape = nullptr) {
  // The record is moved into the route, so a route may take it by value and move its texts on, or
  // take it by const reference.
  return [ctx, route, shape](const Request& r) -> Response {
    auto body = read_request<Body>(r, shape);
    if (!body) return body.error();
    if (!ctx.authorized(r)) return Response::empty(401);
    return route(std::move(*body));
  };
}

Json status_json(std::string_view status) {
  Json j = Json::object();
  j["status"] = std::string(status);
  return j;
}

// Text of white space only counts as empty, so an action id of three spaces is refused just as ""
// is.
bool blank_text(std::string_view text) { return trim_white_space(text).empty(); }

const std::shared_ptr<agent::EventEmitter>& emitter(const PhoneRouteDeps& d) { return d.events; }

const Approvals& approvals(const PhoneRouteDeps& d) { return d.approvals; }

// Delivery is best effort. By this point the agent has its answer, so a failed event is only
// logged and the phone still gets its 200.
void tell_windows(const PhoneRouteDeps& d, std::string_view event, const std::string& action_id) {
  Json payload = Json::object();
  payload["action_id"] = action_id;
  if (auto sent = d.shell->emit_all(event, payload.dump()); !sent) {
    VLOG_DEBUG("[Mobile] {} not delivered: {}", event, sent.error().to_string());
  }
}

std::string preview(std::string_view text) { return std::string(take_chars(text, 60)); }

// ---- POST /message ------------------------------------------------------------------------------------------

Json append_answer(const std::string& text, std::optional<bool> images_dropped) {
  // Without a value for `images_dropped` the member is left out altogether; a value of false is
  // written as false. The phone can therefore tell "nothing was dropped" from "not known".
  Json j = Json::object();
  j["status"] = "append";
  j["message"] = text;
  if (images_dropped) j["images_dropped"] = *images_dropped;
  return j;
}

// The phone's answer to a submission. Its protocol answers every message the running round took or
// dropped as a repeat alike ("append"), and any message while the round finishes as 409 "finalizing",
// a repeat of the last sending included.
Response phone_answer(run::Submitted submitted) {
  using run::SubmitRefusal;
  using run::SubmitResult;
  // The outer test separates accepted submissions from refused ones. Each case of the inner switch
  // returns, and only refusals go on below.
  if (submitted) {
    const run::SubmitOutcome& out = *submitted;
    switch (out.result) {
      // What a repeat gets depends on the stage at which it was found. While the round finalizes
      // it is 409; while the round runs it is answered like an appended message, with blank text
      // refused as 400; with no round going, the reply held in the outcome is sent with 200.
      case SubmitResult::Repeated:
        if (out.found == run::RoundStage::Finalizing) return Response::error(409, "finalizing");
        if (out.found == run::RoundStage::Running) {
          if (blank_text(out.text)) return Response::error(400, render(TextCode::RunEmptyMessage));
          return Response::json(200, append_answer(out.text, out.images_dropped));
        }
        return Response::json(200, Json(out.reply));
      case SubmitResult::Ran: return Response::json(200, Json(out.reply));
      case SubmitResult::Appended:
        // A message that lost its start to another run never says whether it had images.
        return Response::json(200, append_answer(out.text, out.joined ? std::nullopt : std::optional(out.images_dropped)));
      // Nothing was added to the round here. A message of images only has no text to append and
      // gets 400. A text equal to the round's own instruction gets the same "append" answer as an
      // added one, so sending it twice does not look like an error on the phone.
      case SubmitResult::NotAppended:
        if (out.not_appended == run::NotAppendedReason::ImagesOnly) return Response::error(400, render(TextCode::RunEmptyMessage));
        VLOG_INFO("[Mobile] append dedup（与本轮主指令相同）: {}", preview(out.text));
        return Response::json(200, append_answer(out.text, out.images_dropped));
    }
  }
  const run::SubmitError& error = submitted.error();
  switch (error.code) {
    case SubmitRefusal::Finalizing: return Response::error(409, "finalizing");
    // The stage goes before the text: an empty message that meets a finalizing round gets 409
    // "finalizing", as a full one would, and 400 at any other stage.
    case SubmitRefusal::Empty:
      if (error.found == run::RoundStage::Finalizing) return Response::error(409, "finalizing");
      return Response::error(400, error.text);
    case SubmitRefusal::Busy: return Response::error(409, error.text);
    // The rest are named one by one and not gathered under a default, so a compiler that checks
    // switches over enumerations can point out a new refusal that has no answer yet. They all end
    // in the 500 below with the service's text.
    case SubmitRefusal::GateRefused:
    case SubmitRefusal::Stopping:
    case SubmitRefusal::WorkflowUnavailable:
    case SubmitRefusal::ConfigUnreadable:
    case SubmitRefusal::RunFailed:
    case SubmitRefusal::AnswerTimedOut: break;
  }
  return Response::error(500, error.text);
}

// Copies the phone's record into the request that the run service takes, moving texts and images
// instead of duplicating them. The call returns only with the outcome of the submission, which
// phone_answer then translates.
Response post_message(const PhoneRouteDeps& d, MobileMessage m) {
  run::SubmitRequest request;
  request.message = std::move(m.message);
  request.images = std::move(m.images);
  if (m.history) {
    // The list is created before the loop, so an empty history sent by the phone stays a present,
    // empty list and does not turn into "no history given".
    request.history.emplace();
    for (auto& h : *m.history) request.history->push_back(std::move(h.value));
  }
  if (m.relation) {
    // The relation in the message wins as a whole; the kept one is used only when the message
    // brings none. With neither, the request's relation stays unset.
    request.relation = std::move(m.relation->value);
  } else if (auto relation = d.relation()) {
    request.relation = std::move(*relation);
  }
  request.mode = std::move(m.mode);
  request.references = std::move(m.references);
  request.send_id = std::move(m.send_id);
  request.source = "mobile";
  request.new_session = m.new_session.value_or(false);
  // A message that meets a run started in the meantime is to join it. phone_answer sees such an
  // outcome as `joined` and then leaves `images_dropped` out.
  request.join_if_started_meanwhile = true;
  return phone_answer(d.runs->submit(std::move(request)));
}

// ---- run control --------------------------------------------------------------------------------------------

Response post_pause(const PhoneRouteDeps& d) {
  // The id returned here goes to the phone, which names the pause by it when it later sends
  // /resume or /terminate.
  const std::string id = d.runs->open_pause(true);
  VLOG_INFO("[Mobile] PAUSE: action_id={}", id);
  Json j = status_json("paused");
  j["action_id"] = id;
  return Response::json(200, j);
}

Response post_stop(const PhoneRouteDeps& d) {
  Json j = status_json("stopping");
  j["action_id"] = d.runs->graceful_stop();
  return Response::json(200, j);
}

Response post_interrupt(const PhoneRouteDeps& d) {
  // As the window's interrupt: the run service sets the cancel flag, stops the workflow run that owns the
  // heads-up display, forgets the pause and ends the foreground processes.
  (void)d.runs->interrupt();
  return Response::json(200, status_json("terminated"));
}

// Serves /resume and /terminate, told apart by `resume`. Whatever the two calls may answer is not
// looked at, so 200 means that the decision was handed to the run service, not that the id
// belonged to an open pause.
Response post_decision(const PhoneRouteDeps& d, const ActionBody& b, bool resume) {
  if (blank_text(b.action_id)) return Response::error(400, render(TextCode::PhoneActionIdEmpty));
  if (resume) {
    d.runs->continue_execution(b.action_id);
    return Response::json(200, status_json("resumed"));
  }
  d.runs->terminate_execution(b.action_id);
  return Response::json(200, status_json("terminated"));
}

Json ok_json(bool ok) {
  Json j = Json::object();
  j["ok"] = ok;
  return j;
}
// The two switch routes, for mode and model, refuse in this form, with "ok" beside the text, where
// most other routes use Response::error. Their success has "ok" set to true, so the phone can test
// one member in either case.
Json refused_json(std::string_view error) {
  Json j = ok_json(false);
  j["error"] = std::string(error);
  return j;
}

Response post_switch_mode(const PhoneRouteDeps& d, const ModeBody& b) {
  if (blank_text(b.mode)) return Response::json(400, refused_json(render(TextCode::PhoneModeEmpty)));
  if (auto switched = d.runs->set_mode(b.mode); !switched) return Response::json(400, refused_json(switched.error().text));
  return Response::json(200, ok_json(true));
}

// ---- conversations ------------------------------------------------------------------------------------------

Response get_history(const PhoneRouteDeps& d) {
  // The list is sent in the order the run service gives it, and an empty conversation is an empty
  // array, not null.
  auto history = d.runs->chat_history();
  if (!history) return Response::error(500, history.error().text);
  Json list = Json::array();
  for (const auto& message : *history) list.push_back(Json(message));
  return Response::json(200, list);
}

Response post_new_chat(const PhoneRouteDeps& d) {
  auto started = d.shelf->new_chat(std::nullopt);
  if (!started) {
    const TextCode code = started.error().code;
    // The two codes that speak of work in progress on the shelf become 409, a conflict with the
    // present state; any other refusal is 400.
    return Response::error(code == TextCode::ShelfBusy || code == TextCode::ShelfAppendPending ? 409 : 400,
                           started.error().text());
  }
  // Sent only after the shelf has started the new conversation, so listeners do not clear their
  // view for a request that was refused.
  emitter(d)->emit(agent::VelkorEvent{ev::NewChatBroadcast{}});
  return Response::json(200, ok_json(true));
}

// The shelf's switch announces a change of mode itself (to the windows and phones alike).
Response post_switch_session(const PhoneRouteDeps& d, const SwitchSessionBody& b) {
  // Every refusal is 409 here, unlike /new-chat, which tells two kinds apart.
  if (auto switched = d.shelf->switch_session(b.id, b.mode); !switched) {
    return Response::error(409, switched.error().text());
  }
  return Response::json(200, ok_json(true));
}

// ---- answers to the agent -----------------------------------------------------------------------------------

Response post_confirm(const PhoneRouteDeps& d, const ConfirmBody& b) {
  if (blank_text(b.action_id)) return Response::error(400, render(TextCode::PhoneActionIdEmpty));
  // For the rest of the conversation only when the phone names the tool it was shown.
  const SecurityChoice choice = !b.approved                              ? SecurityChoice::Reject
                                : b.session.value_or(false) && b.tool ? SecurityChoice::ApproveForConversation
                                                                        : SecurityChoice::ApproveOnce;
  // A critical desktop action filed under the id is answered as well as a security prompt: the phone shows
  // both as one confirmation. A proposed principle is granted or refused only in the window's own dialog.
  auto answered = approvals(d).answer(b.action_id, choice, b.tool);
  // The windows are told only after the answer was accepted. With the order reversed they would
  // treat a prompt as resolved although it may still be waiting.
  if (!answered) return Response::error(409, answered.error().text);
  tell_windows(d, "mobile-security-resolved", b.action_id);
  VLOG_INFO("[Mobile] 安全确认回执: action={} approved={} session={}", b.action_id, b.approved,
            b.session ? (*b.session ? "true" : "false") : "none");
  return Response::empty(200);
}

// Taken by value so that the text can be moved into the waiting request. The action id is not
// moved, because the event and the log line below still need it.
Response post_user_input(const PhoneRouteDeps& d, UserInputBody b) {
  if (blank_text(b.action_id)) return Response::error(400, render(TextCode::PhoneActionIdEmpty));
  // False means that the answer was not taken for this id: the phone gets 404, and no event goes
  // to the windows.
  if (!approvals(d).answer_input(b.action_id, std::move(b.value))) {
    return Response::error(404, render(TextCode::PhoneInputGone));
  }
  tell_windows(d, "mobile-user-input-resolved", b.action_id);
  VLOG_INFO("[Mobile] user-input submitted: action={}", b.action_id);
  return Response::empty(200);
}

// The windows get the same event as for a submitted value, since for them the prompt is over
// either way. Unlike the submit route this one does not look at a result, so repeating a rejection
// is answered with 200 again.
Response post_user_input_reject(const PhoneRouteDeps& d, const UserInputBody& b) {
  if (blank_text(b.action_id)) return Response::error(400, render(TextCode::PhoneActionIdEmpty));
  approvals(d).refuse_input(b.action_id);
  tell_windows(d, "mobile-user-input-resolved", b.action_id);
  VLOG_INFO("[Mobile] user-input cancelled: action={}", b.action_id);
  return Response::empty(200);
}

// Chosen by the route at registration and not by the request, so one function serves three paths
// that share a body.
enum class WorkflowControl { Pause, Resume, Stop };

Response post_workflow(const PhoneRouteDeps& d, const WorkflowBody& b, WorkflowControl control) {
  if (blank_text(b.workflow_id)) return Response::error(400, render(TextCode::PhoneWorkflowIdEmpty));
  // The engine may be null. Each case tests for that, and the phone then gets the same answer as
  // with an engine.
  const auto& engine = d.workflows;
  switch (control) {
    case WorkflowControl::Pause:
      // The answer is the same without a run, but nothing is kept for the workflow's next run.
      if (engine && !engine->pause_run(b.workflow_id)) {
        VLOG_INFO("[Mobile] workflow-pause: no run of workflow_id={}", b.workflow_id);
        return Response::json(200, status_json("paused"));
      }
      VLOG_INFO("[Mobile] workflow-pause: workflow_id={}", b.workflow_id);
      return Response::json(200, status_json("paused"));
    case WorkflowControl::Resume:
      if (engine) engine->resume_workflow(b.workflow_id);
      VLOG_INFO("[Mobile] workflow-resume: workflow_id={}", b.workflow_id);
      return Response::json(200, status_json("resumed"));
    case WorkflowControl::Stop:
      // The answer is the same without a run, but no stop is kept to be told to another run's agent.
      if (engine) engine->stop_run(b.workflow_id);
      VLOG_INFO("[Mobile] workflow-stop: workflow_id={}", b.workflow_id);
      return Response::json(200, status_json("stopped"));
  }
  // Reached only if `control` holds a value outside the enumeration. The cases above all return,
  // but the function still needs a result on this path.
  return Response::empty(500);
}

// ---- records ------------------------------------------------------------------------------------------------

Json identity_json(const std::optional<agent::RelationConfig>& relation) {
  std::string name;
  std::string label;
  if (relation) {
    name = relation->assistant_name;
    label = relation->user_label;
  }
  Json j = Json::object();
  // A missing relation and an empty text end in the same default, and each name falls back alone:
  // {"Ann", ""} gives "Ann" with the default user label. The persona is not sent.
  j["assistantName"] = name.empty() ? "Velkor" : name;
  j["userLabel"] = label.empty() ? render(TextCode::UserLabel) : label;
  return j;
}

// `running` and `append_accepting` differ in one stage only. Idle gives false and false, Running
// gives true and true, and Finalizing gives true and false, because the round is still going but
// takes no more messages. `refine_active` is independent of the stage.
Json agent_status_json(run::RoundStage stage, bool refine_active) {
  using run::RoundStage;
  Json j = Json::object();
  j["running"] = stage != RoundStage::Idle;
  j["stage"] = stage == RoundStage::Running ? "running" : stage == RoundStage::Finalizing ? "finalizing" : "idle";
  j["append_accepting"] = stage == RoundStage::Running;
  j["refine_active"] = refine_active;
  return j;
}

}  // namespace

// "enabled" reports more than the setting: the relay must be switched on, have its address, device
// id and caller token, and its tunnel must be connected right now. Until all of that holds, the
// address, device id, caller token and tunnel address are left out entirely, while "lan_url" and
// "state" are given in both cases. "lan_url" is null when no local address is known.
Json relay_hint_json(const RelaySnapshot& relay, const std::optional<std::string>& lan_ip, std::uint16_t port) {
  const relay::RelayClientConfig& config = relay.config;
  const bool ready = config.enabled && !config.url.empty() && !config.device_id.empty() && !config.caller_token.empty() &&
                     std::holds_alternative<relay::Connected>(relay.state.tunnel);
  Json j = Json::object();
  j["enabled"] = ready;
  if (ready) {
    j["url"] = config.url;
    j["device_id"] = config.device_id;
    j["caller_token"] = config.caller_token;
  }
  j["lan_url"] = lan_ip ? Json("http://" + *lan_ip + ":" + std::to_string(port)) : Json(nullptr);
  if (ready) {
    const auto tunnel = relay::public_tunnel_url(config);
    // The relay can be connected and still have no public tunnel address; the member is then
    // present but null.
    j["tunnel_url"] = tunnel ? Json(*tunnel) : Json(nullptr);
  }
  j["state"] = relay::to_json(relay.state);
  return j;
}

namespace {

// Only the id and the name leave the program; the rest of the card stays out of the answer.
Json card_json(const custom_agents::CustomAgentConfig& card) {
  Json j = Json::object();
  j["id"] = card.id;
  j["name"] = card.name;
  return j;
}

// "active" is null when no card is chosen, so the member can be relied on to exist. The store is
// asked for its list and then for its choice, in two separate calls.
Json custom_agents_json(custom_agents::CustomAgentStore& store) {
  Json agents = Json::array();
  for (const auto& card : store.list()) agents.push_back(card_json(card));
  Json j = Json::object();
  j["agents"] = agents;
  auto active = store.get_active();
  j["active"] = active ? card_json(*active) : Json(nullptr);
  return j;
}

// ---- the model ----------------------------------------------------------------------------------------------

// {"current", "models", "contextWindow"} of the role's binding; an unreadable configuration is an empty list.
Json model_choice_json(const llm_config::ModelSettingsDeps& deps, std::string_view mode) {
  // The defaults are written first, so every early return below is already a complete answer. What
  // is known when a step fails is kept: rows without a registry or a binding still give the list,
  // with "current" empty and the window 0.
  Json j = Json::object();
  j["current"] = "";
  j["models"] = Json::array();
  j["contextWindow"] = 0;
  auto rows = llm_config::list_models(deps);
  if (!rows) return j;
  j["models"] = llm_config::model_rows_json(*rows);
  // Held in a local for the rest of the function, because `registry` refers into these settings.
  const auto settings = deps.settings->current();
  const auto& registry = settings->config->registry;
  if (!registry) return j;
  auto binding = llm_config::effective_model_binding(*settings->config_file, *registry, mode);
  if (!binding) return j;
  j["current"] = binding->model;
  // The window stays 0 when the registry does not find the bound model under that provider, or
  // when the model states no window. "current" is set either way.
  if (auto found = registry->find_model_for_provider(binding->provider, binding->model);
      found && found->model != nullptr && found->model->context_window) {
    j["contextWindow"] = *found->model->context_window;
  }
  return j;
}

// A request without a mode asks for the "leader" role.
Response get_model_config(const PhoneRouteDeps& d, const std::optional<std::string>& mode) {
  return Response::json(200, d.model_choice(mode.value_or("leader")));
}

Response post_switch_model(const PhoneRouteDeps& d, SwitchModelBody b) {
  if (blank_text(b.provider) || blank_text(b.model)) return Response::json(400, refused_json(render(TextCode::PhoneModelProviderEmpty)));
  // The address and the context window are passed as none, since the phone's body has no members
  // for them; it can choose only provider, model and role.
  auto switched = d.switch_model({.model = std::move(b.model),
                                  .provider = std::move(b.provider),
                                  .base_url = std::nullopt,
                                  .context_window = std::nullopt,
                                  .mode = std::move(b.mode)});
  if (!switched) return Response::json(400, refused_json(switched.error().to_string()));
  Json j = ok_json(true);
  j["message"] = *switched;
  return Response::json(200, j);
}

Response post_rating(const PhoneRouteDeps& d, RatingBody b) {
  const auto& db = d.database;
  if (!db) return Response::error(500, render(TextCode::PhoneDatabaseUnavailable));
  // Copied because b.goal is moved into the arguments below, while the log line after the call
  // still needs the text.
  const std::string goal = b.goal;
  const unsigned rating = b.rating;
  auto stored = memory::submit_execution_rating(*db, memory::RatingArgs{.goal = std::move(b.goal),
                                                                        .rating = b.rating,
                                                                        .comment = std::move(b.comment),
                                                                        .toolsSummary = std::move(b.tools_summary),
                                                                        .stepsJson = std::move(b.steps_json),
                                                                        .sessionId = std::move(b.session_id)});
  if (!stored) return Response::error(500, stored.error());
  VLOG_INFO("[Mobile] rating submitted: rating={} goal={}", rating, take_chars(goal, 40));
  return Response::empty(200);
}

}  // namespace

// Tells how the route at `path` would refuse this request's query or body, without checking the
// token or running the route. A path that is not listed, such as a route without a body, gives
// none. The record and shape for each path must match those in register_phone_routes, or the two
// would judge the same request differently.
std::optional<mobile::Response> phone_body_refusal(std::string_view path, const mobile::Request& request) {
  // The record type cannot be deduced from an argument, so the calls below name it through
  // operator()<...>. Only the error is of interest; a record that was read is thrown away.
  auto refusal = [&]<typename Body>(Shape shape = nullptr) -> std::optional<Response> {
    auto read = read_request<Body>(request, shape);
    if (read) return std::nullopt;
    return std::move(read.error());
  };
  // /message is the only path here that passes a shape, so its array form is judged as the route
  // itself judges it.
  if (path == "/message") return refusal.operator()<MobileMessage>(message_body_as_object);
  if (path == "/resume" || path == "/terminate") return refusal.operator()<ActionBody>();
  if (path == "/switch-mode") return refusal.operator()<ModeBody>();
  if (path == "/session/switch") return refusal.operator()<SwitchSessionBody>();
  if (path == "/confirm") return refusal.operator()<ConfirmBody>();
  if (path == "/user-input" || path == "/user-input-reject") return refusal.operator()<UserInputBody>();
  if (path == "/workflow-pause" || path == "/workflow-resume" || path == "/workflow-stop") {
    return refusal.operator()<WorkflowBody>();
  }
  if (path == "/switch-model") return refusal.operator()<SwitchModelBody>();
  if (path == "/rating") return refusal.operator()<RatingBody>();
  return std::nullopt;
}

// Gives /file the folders it works with: the user's home and the program's own folders, the older
// folder for generated files among them.
mobile::FileRoots phone_file_roots(const Services& services) {
  const auto& folder = *services.folder;
  return mobile::FileRoots{.home = folder.home(),
                           .program_folders = {folder.data(), captures_dir_path(), folder.generated(),
                                               folder.legacy_generated()}};
}

// Handlers outlive this call, so they capture `deps` and plain values by copy and nothing by
// reference. `on` adapts a function that takes the record first, so on(post_confirm) becomes a
// callable taking just the body. It suits routes whose function needs only the body; those that
// need a fixed extra argument, such as the resume flag, use a lambda.
void register_phone_routes(mobile::Router& router, const MobileCtx& ctx, Deps deps) {
  // Each handler holds `deps`.
  auto on = [deps](auto f) { return [deps, f](auto&&... args) { return f(*deps, std::forward<decltype(args)>(args)...); }; };

  router.post("/message", with_body<MobileMessage>(ctx, on(post_message), message_body_as_object));
  router.post("/pause", plain(ctx, [deps](const Request&, const mobile::AuthQuery&) { return post_pause(*deps); }));
  router.post("/stop", plain(ctx, [deps](const Request&, const mobile::AuthQuery&) { return post_stop(*deps); }));
  router.post("/interrupt",
              plain(ctx, [deps](const Request&, const mobile::AuthQuery&) { return post_interrupt(*deps); }));
  router.post("/resume", with_body<ActionBody>(ctx, [deps](ActionBody b) { return post_decision(*deps, b, true); }));
  router.post("/terminate",
              with_body<ActionBody>(ctx, [deps](ActionBody b) { return post_decision(*deps, b, false); }));
  router.post("/switch-mode", with_body<ModeBody>(ctx, on(post_switch_mode)));
  router.post("/refine-skip", plain(ctx, [deps](const Request&, const mobile::AuthQuery&) {
                deps->runs->refine_skip();
                return Response::json(200, status_json("skipped"));
              }));

  router.get("/history", plain(ctx, [deps](const Request&, const mobile::AuthQuery&) { return get_history(*deps); }));
  router.get("/sessions", plain(ctx, [deps](const Request&, const mobile::AuthQuery&) {
               return Response::json(200, Json(deps->shelf->list_sessions()));
             }));
  router.post("/new-chat",
              plain(ctx, [deps](const Request&, const mobile::AuthQuery&) { return post_new_chat(*deps); }));
  router.post("/session/switch", with_body<SwitchSessionBody>(ctx, on(post_switch_session)));

  router.post("/confirm", with_body<ConfirmBody>(ctx, on(post_confirm)));
  router.post("/user-input", with_body<UserInputBody>(ctx, on(post_user_input)));
  router.post("/user-input-reject", with_body<UserInputBody>(ctx, on(post_user_input_reject)));
  router.post("/workflow-pause", with_body<WorkflowBody>(ctx, [deps](WorkflowBody b) {
                return post_workflow(*deps, b, WorkflowControl::Pause);
              }));
  router.post("/workflow-resume", with_body<WorkflowBody>(ctx, [deps](WorkflowBody b) {
                return post_workflow(*deps, b, WorkflowControl::Resume);
              }));
  router.post("/workflow-stop", with_body<WorkflowBody>(ctx, [deps](WorkflowBody b) {
                return post_workflow(*deps, b, WorkflowControl::Stop);
              }));

  router.get("/identity", plain(ctx, [deps](const Request&, const mobile::AuthQuery&) {
               return Response::json(200, identity_json(deps->relation()));
             }));
  // One callable serves both /agent-status and /boot, so the two cannot drift apart. The stage and
  // the refine flag are read one after the other, not as a single snapshot.
  auto status = [deps] { return agent_status_json(deps->runs->stage(), deps->refine->active()); };
  router.get("/agent-status",
             plain(ctx, [status](const Request&, const mobile::AuthQuery&) { return Response::json(200, status()); }));
  // Taken out of the context now, so that the callable below carries the number itself.
  const std::uint16_t port = ctx.port;
  // Read anew at every request: the relay's file and its channels change while the server runs.
  auto hint = [deps, port] {
    // `relay` may be an empty function; a default snapshot then takes its place.
    return relay_hint_json(deps->relay ? deps->relay() : RelaySnapshot{}, mobile::primary_lan_ip(), port);
  };
  router.get("/relay-hint", plain(ctx, [hint](const Request&, const mobile::AuthQuery&) {
               return Response::json(200, hint());
             }));
  // The store is made once and shared by later requests, but each request asks it again for its
  // list and its active card.
  auto agents = std::make_shared<custom_agents::CustomAgentStore>(
      custom_agents::CustomAgentStore::default_dir(deps->workspace_root));
  router.get("/custom-agents", plain(ctx, [agents](const Request&, const mobile::AuthQuery&) {
               return Response::json(200, custom_agents_json(*agents));
             }));
  // Bundles what /identity, /agent-status, /relay-hint and /sessions answer one by one, built by
  // the same functions, so the phone can open with a single request.
  router.get("/boot", plain(ctx, [deps, status, hint](const Request&, const mobile::AuthQuery&) {
               Json j = Json::object();
               j["identity"] = identity_json(deps->relation());
               j["agentStatus"] = status();
               j["relayHint"] = hint();
               j["sessions"] = Json(deps->shelf->list_sessions());
               return Response::json(200, j);
             }));
  // The refine runs inside the request, so the answer comes only when it has ended; any refusal is
  // 400 with its text.
  router.post("/refine", plain(ctx, [deps](const Request&, const mobile::AuthQuery&) {
                auto done = deps->refine->run();
                if (!done) return Response::error(400, done.error().text());
                Json j = status_json("refined");
                j["message"] = *done;
                return Response::json(200, j);
              }));

  router.get("/model-config", plain(ctx, [deps](const Request&, const mobile::AuthQuery& q) {
               return get_model_config(*deps, q.mode);
             }));
  router.post("/switch-model", with_body<SwitchModelBody>(ctx, on(post_switch_model)));
  router.post("/rating", with_body<RatingBody>(ctx, on(post_rating)));

  // Keeps the order that plain uses, query and then token, so get_file is reached only by an
  // authorized request. The path comes from the query, and the folders from phone_file_roots.
  router.get("/file", [ctx, deps](const Request& r) -> Response {
    auto query = mobile::read_auth_query(r);
    if (!query) return query.error();
    if (!ctx.authorized(r)) return Response::empty(401);
    return mobile::get_file(deps->files, query->path);
  });
}

// Builds the record that the handlers read. The door is captured by reference in `relation`, so it
// must outlive every server that holds these routes; the engine, the shelf and the database are
// put into the record itself.
PhoneRouteDeps phone_route_deps(Services& services, ModelState& model, const EventHub& hub_of_events,
                                AgentAccess& agents, Automation& automation,
                                Workflows& workflows, PhoneDoor& phone, Conversations& conversations,
                                const Approvals& approvals, std::shared_ptr<WindowShell> shell,
                                const std::shared_ptr<run::RunService>& runs, std::function<RelaySnapshot()> relay) {
  // The windows hear the hub through their own listener, as they hear the runs.
  auto events = std::make_shared<EventHub>(hub_of_events);
  // The phone's refines take turns with the window's on the conversations' in-progress flag; the execution
  // lease keeps them apart from every other run.
  interaction::RefineDeps refine = application_refine_deps(services, runs, automation, conversations);
  // Refine events thus go to the same hub as the new-chat broadcast and the events of a model
  // switch.
  refine.events = events;
  // Shared by the two callables below, so listing the models and switching between them work on
  // the same settings.
  auto models =
      std::make_shared<const llm_config::ModelSettingsDeps>(model_settings_deps(services, model, agents, runs));
  // A second pointer to the hub under its base type. The switch callable keeps it, because
  // `events` itself is moved into the record further down.
  const std::shared_ptr<agent::EventEmitter> hub = events;
  return PhoneRouteDeps{
      .runs = std::move(runs),
      .shelf = conversations.shelf(),
      .approvals = approvals,
      .workflows = workflows.engine(),
      .model_choice = [models](std::string_view mode) { return model_choice_json(*models, mode); },
      .switch_model =
          [models, hub](llm_config::SwitchRequest request) {
            // The ports are filled anew for each switch and set only the source of agent events;
            // the others keep their defaults.
            llm_config::LlmCommandPorts ports;
            ports.agent_events = [hub] { return hub; };
            return llm_config::switch_model(*models, ports, std::move(request));
          },
      .refine = std::make_shared<const interaction::SessionRefine>(std::move(refine)),
      .relation = [&phone] { return phone.relation(); },
      .events = std::move(events),
      .shell = shell,
      .database = services.database,
      .workspace_root = services.folder->workspace_root(),
      .files = phone_file_roots(services),
      .relay = std::move(relay)};
}

// Wraps the host's options function instead of replacing it, so the settings that function gives
// still apply. Call it before a server is started from the host, since the routes come in with the
// options.
void add_phone_routes(mobile::MobileHost& host, std::shared_ptr<const PhoneRouteDeps> deps) {
  // The old function is moved into the capture before the new one is assigned, so the wrapper
  // calls its predecessor and not itself. An empty predecessor gives default options.
  host.options = [base = std::move(host.options), deps = std::move(deps)] {
    mobile::MobileServerOptions options = base ? base() : mobile::MobileServerOptions{};
    // Assigned, not chained: if the base options carry an extra_routes of their own, this one
    // takes its place. The inner function has its own copy of `deps`, so the record lives as long
    // as the options or the server that keeps them.
    options.extra_routes = [deps](mobile::Router& router, const MobileCtx& ctx) {
      register_phone_routes(router, ctx, deps);
    };
    return options;
  };
}

}  // namespace velkor::app
