#define VLOG_TARGET "velkor::session::session"

#include "session/session.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/strict_json.hpp"
#include "session/json_read.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::session {

Session Session::create() {
  Session s;
  s.id = new_uuid_v4();
  return s;
}

Session Session::from_history(const std::vector<std::pair<std::string, std::string>>& history) {
  VLOG_WARN(
      "[SESSION] from_history called with {} messages - text-only session (ToolUse/ToolResult discarded). This is "
      "a degraded recovery path; prefer backup_session clone.",
      history.size());
  Session s = create();
  s.messages.reserve(history.size());
  for (const auto& [role_text, content] : history) {
    // Only the exact spellings keep their role; "tool" and anything unknown fall back to user, because a
    // text-only tool message would have no call to answer.
    MessageRole role = MessageRole::User;
    if (role_text == "system") role = MessageRole::System;
    else if (role_text == "assistant") role = MessageRole::Assistant;
    s.messages.push_back(Message{role, single_block(ContentBlock::text(content)), false, std::nullopt});
  }
  return s;
}

std::string Session::current_turn_id() const { return fmt::format("t{}", turn_count); }

std::string Session::advance_turn() {
  ++turn_count;  // 32 bits, wraps like the stored counter
  return current_turn_id();
}

void Session::push(MessageRole role, bool internal, BlockList blocks) {
  messages.push_back(Message{role, std::move(blocks), internal, timestamp_ms(*clock)});
}

void Session::push_user(std::string text) { messages.push_back(Message::user_text(std::move(text), *clock)); }

void Session::push_user_internal(std::string text) {
  push(MessageRole::User, true, single_block(ContentBlock::text(std::move(text))));
}

void Session::push_user_blocks(std::vector<ContentBlock> blocks) { push(MessageRole::User, false, std::move(blocks)); }

void Session::push_user_internal_blocks(std::vector<ContentBlock> blocks) {
  push(MessageRole::User, true, std::move(blocks));
}

void Session::push_system(std::string text) { push(MessageRole::System, true, single_block(ContentBlock::text(std::move(text)))); }

void Session::push_assistant(std::vector<ContentBlock> blocks) {
  push(MessageRole::Assistant, false, std::move(blocks));
}

void Session::push_assistant_internal(std::vector<ContentBlock> blocks) {
  push(MessageRole::Assistant, true, std::move(blocks));
}

void Session::push_tool_result(std::string tool_call_id, std::string content, bool is_error) {
  messages.push_back(Message::tool_result(std::move(tool_call_id), std::move(content), is_error, *clock));
}

void Session::pop_last_user_if_orphan() {
  if (!messages.empty() && messages.back().role == MessageRole::User) messages.pop_back();
}

void Session::drop_unanswered_user(std::string_view next_question) {
  if (messages.empty() || messages.back().role != MessageRole::User) return;
  const Message& last = messages.back();
  if (last.internal || trim_white_space(last.text_content()) == trim_white_space(next_question)) {
    messages.pop_back();
    return;
  }
  const std::size_t index = messages.size() - 1;
  const std::uint64_t at = last.timestamp.value_or(0);
  std::string text = last.text_content();
  std::vector<std::string> images = last.image_urls();
  messages.pop_back();
  // Shown before what the window showed after it (the turn's failure), which was recorded with the
  // question still held; those records now count the conversation without it.
  auto later = std::find_if(display_records.begin(), display_records.end(),
                            [&](const DisplayRecord& r) { return r.after > index; });
  for (auto it = later; it != display_records.end(); ++it) it->after = std::min<std::uint64_t>(it->after, index);
  display_records.insert(later, DisplayRecord{DisplayRecord::Kind::UnansweredQuestion, std::move(text), 0, at, index, std::move(images)});
}

void Session::record_for_display(DisplayRecord::Kind kind, std::string text, std::uint64_t steps, const Clock* by) {
  // Never before the message it follows, should the clock have gone back.
  std::uint64_t at = timestamp_ms(by != nullptr ? *by : *clock);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->timestamp) {
      at = std::max(at, *it->timestamp);
      break;
    }
  }
  display_records.push_back(DisplayRecord{kind, std::move(text), steps, at, messages.size()});
}

Message distill_message(std::string_view summary, const Clock& clock) {
  std::string text;
  text.reserve(kDistillMarker.size() + 2 + summary.size());
  text.append(kDistillMarker).append("\n\n").append(summary);
  return Message{MessageRole::System, single_block(ContentBlock::text(std::move(text))), true, timestamp_ms(clock)};
}

namespace {

bool is_distill_summary(const Message& m) {
  if (m.role != MessageRole::System) return false;
  return std::any_of(m.content.begin(), m.content.end(), [](const ContentBlock& b) {
    const auto* t = b.get_if<ContentBlock::Text>();
    return t != nullptr && std::string_view(t->text).starts_with(kDistillMarker);
  });
}

}  // namespace

void Session::accumulate_distill(std::string_view summary) {
  refined = true;
  api_input_tokens = 0;
  api_output_tokens = 0;
  // The model is asked to condense only what came after the earlier summaries, so they stay, in their
  // order; what the new one condenses goes (with the refine turn that wrote it), as a first refine's
  // conversation does. Dropping the earlier summaries instead lost all they held, and keeping the rest
  // left the conversation as long as before, so a forced refine came back after every turn.
  messages.erase_if([](const Message& m) { return !is_distill_summary(m); });
  display_records.clear();
  messages.push_back(distill_message(summary, *clock));
}

void Session::replace_with_distill(std::string_view summary) {
  refined = true;
  api_input_tokens = 0;
  api_output_tokens = 0;
  messages.clear();
  display_records.clear();
  messages.push_back(distill_message(summary, *clock));
}

// ---- JSON form ---------------------------------------------------------------------------------------------

namespace {

Json messages_json(const std::vector<Message>& list) {
  Json out = Json::array();
  for (const auto& m : list) out.push_back(m);
  return out;
}

// Conversations stored while every answer numbered the calls it wrote in its text from "text-call-1" hold
// later calls under an earlier call's id. A later one the user stopped then passes for answered by the
// earlier result: it is neither sealed nor stripped, and every request carries it without a result, which
// providers refuse. A call that repeats an id is given one of its own, and the results after it that name
// the id follow it (a result answers the call before it). The new id is the stored one with the call's
// count ("text-call-1-2"), so every read of the stored conversation gives the same ids. Ids are opaque to
// the stored form: the conversation reads and is written as before, its calls paired as they were made.
void separate_repeated_call_ids(std::vector<Message>& messages) {
  struct Seen {
    std::string now;  // the id its latest call goes by
    std::uint64_t calls = 0;
  };
  std::unordered_map<std::string, Seen> seen;  // by the id as stored
  std::unordered_set<std::string> taken;
  bool repeated = false;
  for (const auto& m : messages) {
    for (const auto& block : m.content) {
      if (const auto* use = block.get_if<ContentBlock::ToolUse>()) repeated = !taken.insert(use->id).second || repeated;
    }
  }
  if (!repeated) return;
  for (auto& m : messages) {
    for (auto& block : m.content) {
      if (auto* use = block.get_if<ContentBlock::ToolUse>()) {
        Seen& entry = seen[use->id];
        if (++entry.calls == 1) {
          entry.now = use->id;
          continue;
        }
        std::string fresh;
        for (std::uint64_t n = entry.calls; !taken.insert(fresh = fmt::format("{}-{}", use->id, n)).second; ++n) {
        }
        VLOG_INFO("[SESSION] a stored call repeats the id {}: read as {}", use->id, fresh);
        entry.now = fresh;
        use->id = std::move(fresh);
      } else if (auto* result = block.get_if<ContentBlock::ToolResult>()) {
        if (auto it = seen.find(result->tool_call_id); it != seen.end()) result->tool_call_id = it->second.now;
      }
    }
  }
}

}  // namespace

Json Session::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["parent_id"] = parent_id ? Json(*parent_id) : Json(nullptr);
  j["child_ids"] = child_ids;
  j["depth"] = depth;
  j["messages"] = messages_json(messages);
  j["refined"] = refined;
  j["pending_refine_msgs"] = messages_json(pending_refine_msgs);
  j["last_refine_strategy"] = last_refine_strategy ? Json(*last_refine_strategy) : Json(nullptr);
  j["api_input_tokens"] = api_input_tokens;
  j["api_output_tokens"] = api_output_tokens;
  j["turn_count"] = turn_count;
  if (!display_records.empty()) j["display_records"] = display_records;
  return j;
}

namespace {

// The room of a chunk of the joined text: small for a short conversation, then large enough that a long
// one is a few dozen pieces, and small enough that the room not yet written stays little beside the text.
constexpr std::size_t kFirstTextChunk = std::size_t{4} << 10;
constexpr std::size_t kLargestTextChunk = std::size_t{64} << 10;

}  // namespace

void Session::cut_text(std::size_t n) const {
  auto& chunks = text_.chunks;
  while (!chunks.empty() && chunks.back().start >= n) chunks.pop_back();
  if (!chunks.empty()) {
    TextForms::Chunk& last = chunks.back();
    const std::size_t keep = n - last.start;
    if (keep < last.text->size()) {
      if (last.text.use_count() > 1) {
        // A text taken before still reads the bytes past the cut.
        auto copy = std::make_shared<std::string>();
        copy->reserve(last.text->capacity());
        copy->assign(*last.text, 0, keep);
        last.text = std::move(copy);
      } else {
        last.text->resize(keep);
      }
    }
  }
  text_.size = n;
}

void Session::append_text(std::string_view form) const {
  auto& chunks = text_.chunks;
  if (chunks.empty() || chunks.back().text->size() + form.size() > chunks.back().text->capacity()) {
    const std::size_t room =
        chunks.empty() ? kFirstTextChunk : std::min(kLargestTextChunk, chunks.back().text->capacity() * 2);
    auto text = std::make_shared<std::string>();
    text->reserve(std::max(room, form.size()));
    chunks.push_back(TextForms::Chunk{std::move(text), text_.size});
  }
  chunks.back().text->append(form);
  text_.size += form.size();
}

void Session::drop_forms_from(std::size_t from) const {
  auto& sizes = text_.sizes;
  auto& large = text_.large;
  std::size_t dropped = 0;
  auto big = std::lower_bound(large.begin(), large.end(), std::pair<std::size_t, std::size_t>(from, 0));
  for (auto it = big; it != large.end(); ++it) dropped += it->second;
  large.erase(big, large.end());
  for (std::size_t i = from; i < sizes.size(); ++i) {
    if (sizes[i] != TextForms::kLarge) dropped += sizes[i];
  }
  sizes.resize(from);
  cut_text(text_.size - dropped);
}

void Session::sync_text_forms() const {
  auto& sizes = text_.sizes;
  // The messages' forms first: those from the first changed position on are written again.
  if (const std::size_t from = messages.take_text_changed_from(); from < sizes.size()) {
    drop_forms_from(from);
    text_.taken = std::min(text_.taken, text_.size);
  }
  if (sizes.size() < messages.size()) {
    // A write that fails half-way leaves nothing kept, so the next call starts afresh.
    struct Unkept {
      TextForms& forms;
      bool done = false;
      ~Unkept() {
        if (!done) forms.clear();
      }
    } guard{text_};
    // Each message is written on its own first, so it goes into a chunk whole.
    std::string form;
    nlohmann::detail::serializer<Json> writer(std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(form),
                                              ' ', nlohmann::json::error_handler_t::replace);
    for (std::size_t i = sizes.size(); i < messages.size(); ++i) {
      form.clear();
      if (i != 0) form += ',';
      writer.dump(Json(messages[i]), false, false, 0);
      append_text(form);
      if (form.size() < TextForms::kLarge) {
        sizes.push_back(static_cast<std::uint32_t>(form.size()));
      } else {
        sizes.push_back(TextForms::kLarge);
        text_.large.emplace_back(i, form.size());
      }
    }
    guard.done = true;
  }
}

// The members around the messages: those before, up to the array's '[', and the rest from its ']'.
void Session::write_text_around(std::string& head, std::string& tail) const {
  {
    nlohmann::detail::serializer<Json> writer(std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(head),
                                              ' ', nlohmann::json::error_handler_t::replace);
    auto member = [&](std::string_view key, const Json& value) {
      head += head.empty() ? "{\"" : ",\"";
      head += key;
      head += "\":";
      writer.dump(value, false, false, 0);
    };
    member("id", id);
    member("parent_id", parent_id ? Json(*parent_id) : Json(nullptr));
    member("child_ids", child_ids);
    member("depth", depth);
    head += ",\"messages\":[";
  }
  nlohmann::detail::serializer<Json> writer(std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(tail),
                                            ' ', nlohmann::json::error_handler_t::replace);
  auto member = [&](std::string_view key, const Json& value) {
    tail += ",\"";
    tail += key;
    tail += "\":";
    writer.dump(value, false, false, 0);
  };
  tail += ']';
  member("refined", refined);
  // Each message becomes a tree of its own and is written before the next is made.
  tail += ",\"pending_refine_msgs\":[";
  for (std::size_t i = 0; i < pending_refine_msgs.size(); ++i) {
    if (i != 0) tail += ',';
    writer.dump(Json(pending_refine_msgs[i]), false, false, 0);
  }
  tail += ']';
  member("last_refine_strategy", last_refine_strategy ? Json(*last_refine_strategy) : Json(nullptr));
  member("api_input_tokens", api_input_tokens);
  member("api_output_tokens", api_output_tokens);
  member("turn_count", turn_count);
  if (!display_records.empty()) member("display_records", Json(display_records));
  tail += '}';
}

SessionText Session::text_form() const {
  std::lock_guard lock(text_.mutex);
  sync_text_forms();
  auto rep = std::make_shared<SessionText::Rep>();
  write_text_around(rep->head, rep->tail);
  rep->middle.reserve(text_.chunks.size());
  rep->keep.reserve(text_.chunks.size());
  for (const TextForms::Chunk& c : text_.chunks) {
    // The bytes written so far: what is appended later lies past them and leaves them as they are.
    rep->middle.emplace_back(c.text->data(), c.text->size());
    rep->keep.push_back(c.text);
  }
  rep->size = rep->head.size() + text_.size + rep->tail.size();
  return SessionText(std::move(rep));
}

std::string Session::to_json_text() const { return text_form().str(); }

Session::TextAddition Session::take_text_addition() const {
  std::lock_guard lock(text_.mutex);
  sync_text_forms();
  TextAddition a;
  write_text_around(a.head, a.tail);
  a.messages_size = text_.size;
  a.kept = std::min(text_.taken, text_.size);
  if (a.kept != 0) {
    a.added.reserve(text_.size - a.kept);
    for (const TextForms::Chunk& c : text_.chunks) {
      const std::size_t end = c.start + c.text->size();
      if (end <= a.kept) continue;
      const std::size_t from = a.kept > c.start ? a.kept - c.start : 0;
      a.added.append(*c.text, from);
    }
  }
  text_.taken = text_.size;
  return a;
}

Result<Session> Session::from_json(const Json& j) {
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  ObjectReader r(j, "session");
  if (!r.ok()) return r.error();

  Session s;
  auto id = r.required_string("id");
  if (!id) return fail(id.error());
  s.id = std::move(*id);

  auto parent = r.optional_string("parent_id");
  if (!parent) return fail(parent.error());
  s.parent_id = std::move(*parent);

  auto children = r.required_string_list("child_ids");
  if (!children) return fail(children.error());
  s.child_ids = std::move(*children);

  auto depth = r.required_unsigned("depth", kU32Max);
  if (!depth) return fail(depth.error());
  s.depth = static_cast<std::uint32_t>(*depth);

  auto messages_value = r.required_array("messages");
  if (!messages_value) return fail(messages_value.error());
  auto messages = messages_from_json(**messages_value, "session.messages");
  if (!messages) return fail(messages.error());
  separate_repeated_call_ids(*messages);
  s.messages = std::move(*messages);

  auto refined = r.required_bool("refined");
  if (!refined) return fail(refined.error());
  s.refined = *refined;

  auto pending_value = r.required_array("pending_refine_msgs");
  if (!pending_value) return fail(pending_value.error());
  auto pending = messages_from_json(**pending_value, "session.pending_refine_msgs");
  if (!pending) return fail(pending.error());
  s.pending_refine_msgs = std::move(*pending);

  if (const Json* strategy = r.find("last_refine_strategy"); strategy != nullptr && !strategy->is_null()) {
    auto parsed = refine_strategy_from_json(*strategy, "session.last_refine_strategy");
    if (!parsed) return fail(parsed.error());
    s.last_refine_strategy = *parsed;
  }

  // A stored session without the input figure is refused while the output figure and the turn count
  // default to 0: older snapshots were written before those two existed.
  auto input_tokens = r.required_unsigned("api_input_tokens");
  if (!input_tokens) return fail(input_tokens.error());
  s.api_input_tokens = *input_tokens;

  auto output_tokens = r.unsigned_or("api_output_tokens", 0);
  if (!output_tokens) return fail(output_tokens.error());
  s.api_output_tokens = *output_tokens;

  auto turns = r.unsigned_or("turn_count", 0, kU32Max);
  if (!turns) return fail(turns.error());
  s.turn_count = static_cast<std::uint32_t>(*turns);

  // Written before display records existed: none.
  if (const Json* shown = r.find("display_records"); shown != nullptr) {
    auto records = display_records_from_json(*shown, "session.display_records");
    if (!records) return fail(records.error());
    s.display_records = std::move(*records);
  }
  return s;
}

Result<Session> Session::from_json_text(std::string_view text) {
  auto j = parse_json_unique_keys(text, {}, kSessionTextLimits);
  if (!j) return fail(j.error());
  return from_json(*j);
}

Result<Session> Session::from_json_text(const SessionText& text) {
  const std::string whole = text.str();
  return from_json_text(std::string_view(whole));
}

}  // namespace velkor::session
