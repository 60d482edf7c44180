#include "src/window/open_prompts.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/bounded_json.hpp"
#include "tools/declared_tools.hpp"

namespace velkor::shell::window {

namespace {

constexpr std::array<std::string_view, 2> kPhoneAnswers = {"mobile-security-resolved", "mobile-user-input-resolved"};
constexpr std::array<std::string_view, 2> kAsking = {"security_check", "user_input_request"};
constexpr std::string_view kTakenDown = "prompt_timeout";
// The program tells every answer a question took, at whichever door it was given, under the question's id.
constexpr std::string_view kAnswered = "prompt_answered";
// A proposal for the user's approval (a principle the agent proposed) is asked by the end of its tool's
// call, whose output names the proposal's id after "action_id=" (a UUID, followed by the sentence's full
// stop); it waits for approve_pending or reject_pending, or goes unanswered when its 600 s are over.
constexpr std::string_view kToolEnd = "tool_call_end";
constexpr std::string_view kIdMark = "action_id=";
// The page's answers, each naming its question by "actionId".
constexpr std::array<std::string_view, 7> kAnswers = {"approve_once_security", "approve_session_security",
                                                      "reject_security",       "approve_pending",
                                                      "reject_pending",        "submit_user_input",
                                                      "reject_user_input"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool mentions_a_kind(std::string_view payload) {
  for (const std::string_view kind : kAsking) {
    if (payload.find(kind) != std::string_view::npos) return true;
  }
  if (payload.find(kTakenDown) != std::string_view::npos || payload.find(kAnswered) != std::string_view::npos) return true;
  return payload.find(kToolEnd) != std::string_view::npos && payload.find(kIdMark) != std::string_view::npos;
}

// The id of the proposal a successful call's end asks about, for a tool that declares it asks the user's
// approval; empty for every other end.
std::string proposal_id(const Json& event) {
  const auto success = event.find("success");
  if (success == event.end() || success->is_boolean() == false || !success->get<bool>()) return {};
  const tools::ToolDeclaration* declared = tools::declared_tool(text_member(event, "tool_name"));
  if (declared == nullptr || !declared->asks_approval) return {};
  const std::string output = text_member(event, "output_preview");
  const std::size_t at = output.find(kIdMark);
  if (at == std::string::npos) return {};
  const std::size_t from = at + kIdMark.size();
  std::size_t end = from;
  const auto in_id = [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; };
  while (end < output.size() && in_id(static_cast<unsigned char>(output[end]))) ++end;
  return output.substr(from, end - from);
}

}  // namespace

void OpenPrompts::on_event(std::string_view name, std::string_view payload_json, Clock::time_point now) {
  const bool phone_answer = one_of(kPhoneAnswers, name);
  if (!phone_answer && (name != kPromptEvent || !mentions_a_kind(payload_json))) return;
  const Json payload = parse_json(payload_json).value_or(Json());
  if (phone_answer) {
    // The phone's confirmation under a proposal's id is recorded as a security answer and grants nothing:
    // the proposal still waits for its dialog, which the page keeps too.
    const std::string id = text_member(payload, "action_id");
    std::erase_if(prompts_, [&id](const Prompt& p) { return !id.empty() && p.action_id == id && !p.proposal; });
    return;
  }
  const Json* event = payload.is_object() && payload.contains("event") ? &payload.at("event") : nullptr;
  if (event == nullptr) return;
  const std::string kind = text_member(*event, "type");
  const bool proposal = kind == kToolEnd;
  const std::string id = proposal ? proposal_id(*event) : text_member(*event, "action_id");
  if (id.empty()) return;
  if (kind == kTakenDown || kind == kAnswered) {
    close(id);
  } else if (proposal || one_of(kAsking, kind)) {
    close(id);  // asked again: the newer asking stands
    if (prompts_.size() == kMaxOpenPrompts) prompts_.erase(prompts_.begin());
    prompts_.push_back({id, std::string(payload_json), now, proposal});
  }
}

bool OpenPrompts::is_answer(std::string_view command) { return one_of(kAnswers, command); }

void OpenPrompts::on_answered(std::string_view command, const Json& args) {
  if (is_answer(command)) close(text_member(args, "actionId"));
}

std::vector<std::string> OpenPrompts::open(Clock::time_point now) {
  std::erase_if(prompts_, [now](const Prompt& p) { return now - p.asked >= kMaxPromptAge; });
  std::vector<std::string> out;
  out.reserve(prompts_.size());
  for (const Prompt& p : prompts_) out.push_back(p.payload);
  return out;
}

void OpenPrompts::close(std::string_view action_id) {
  if (action_id.empty()) return;
  std::erase_if(prompts_, [action_id](const Prompt& p) { return p.action_id == action_id; });
}

}  // namespace velkor::shell::window
