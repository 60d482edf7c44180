/*
 * Plays scripted model answers over HTTP in three wire protocols. The free functions turn one
 * MockAnswer into the body a protocol would send, as an event stream or as one JSON document, and
 * a MockReply wraps such a body with its status, headers, piece boundaries, delays and breaks.
 * Tests push replies, or makers of replies, into a queue per protocol. On a request the route's
 * handler counts it, takes the next queued entry or the fallback, and plays it to the responder.
 * Test threads and connection threads share the queues, the fallbacks and the counter under one
 * mutex.
 */
#include "support/mock_model_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "utils/json.hpp"

namespace velkor::testing {

namespace {

// Fixed instead of read from a clock, so equal answers give equal bytes.
constexpr std::int64_t kCreated = 1'700'000'000;

// The empty line after the data is what ends an event in a server-sent stream; without it a client
// would go on collecting.
std::string data_line(const Json& j) { return "data: " + j.dump() + "\n\n"; }
std::string event_block(std::string_view name, const Json& j) {
  return "event: " + std::string(name) + "\ndata: " + j.dump() + "\n\n";
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// ---- chat completions --------------------------------------------------------------------------------------

Json chat_chunk(const MockAnswer& a, Json delta, Json finish = nullptr) {
  // finish stays null in the chunks that carry content; the closing chunk passes the reason
  // together with an empty delta.
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish);
  Json c = Json::object();
  c["id"] = "chatcmpl-mock";
  c["object"] = "chat.completion.chunk";
  c["created"] = kCreated;
  c["model"] = a.model;
  c["choices"] = Json::array({std::move(choice)});
  return c;
}

// Cached tokens are a part of the prompt, so they are not added to the total: 100 prompt tokens,
// 40 of them cached, and 20 completion tokens give 120.
Json chat_usage(const MockUsage& u) {
  Json usage = Json::object();
  usage["prompt_tokens"] = u.prompt_tokens;
  usage["completion_tokens"] = u.completion_tokens;
  usage["total_tokens"] = u.prompt_tokens + u.completion_tokens;
  usage["prompt_tokens_details"] = Json{{"cached_tokens", u.cached_tokens}};
  return usage;
}

// With full the arguments are all in the object; without it they are an empty string, to be
// followed by fragments. A call with an empty id goes out with no id field at all.
Json chat_tool_call(std::size_t index, const MockToolCall& call, bool full) {
  Json c = Json::object();
  c["index"] = index;
  if (!call.id.empty()) c["id"] = call.id;
  c["type"] = "function";
  c["function"] = Json{{"name", call.name}, {"arguments", full ? joined(call.argument_pieces) : ""}};
  return c;
}

// ---- responses ---------------------------------------------------------------------------------------------

Json response_object(const MockAnswer& a, std::string_view status, Json output) {
  // One shape serves the opening event, with no output yet, and the closing one, with the finished
  // items.
  Json r = Json::object();
  r["id"] = "resp_mock";
  r["object"] = "response";
  r["created_at"] = kCreated;
  r["status"] = status;
  r["model"] = a.model;
  r["output"] = std::move(output);
  r["parallel_tool_calls"] = true;
  r["tool_choice"] = "auto";
  r["tools"] = Json::array();
  return r;
}

// ---- messages ----------------------------------------------------------------------------------------------

std::string stop_reason(const MockAnswer& a) {
  // The order of the tests is the precedence: a cut-off answer is "max_tokens" even if it also
  // holds a refusal or tool calls, and a refusal wins over tool calls.
  if (a.finish_reason == "length") return "max_tokens";
  if (!a.refusal.empty()) return "refusal";
  if (a.finish_reason == "tool_calls" || !a.tool_calls.empty()) return "tool_use";
  return "end_turn";
}

// With start the output count is a placeholder of 1, because message_start precedes the content;
// the real count follows in message_delta.
Json message_usage(const MockUsage& u, bool start) {
  Json usage = Json::object();
  usage["input_tokens"] = u.prompt_tokens;
  usage["cache_creation_input_tokens"] = 0;
  usage["cache_read_input_tokens"] = u.cached_tokens;
  usage["output_tokens"] = start ? 1u : u.completion_tokens;
  return usage;
}

Json message_object(const MockAnswer& a, Json content, Json stop, const MockUsage& usage, bool start) {
  Json m = Json::object();
  m["id"] = "msg_mock";
  m["type"] = "message";
  m["role"] = "assistant";
  m["model"] = a.model;
  m["content"] = std::move(content);
  m["stop_reason"] = std::move(stop);
  m["stop_sequence"] = nullptr;
  m["usage"] = message_usage(usage, start);
  return m;
}

}  // namespace

std::string chat_completions_sse(const MockAnswer& a) {
  std::string out = data_line(chat_chunk(a, Json{{"role", "assistant"}, {"content", ""}}));
  for (const auto& r : a.reasoning) out += data_line(chat_chunk(a, Json{{"reasoning_content", r}}));
  for (const auto& t : a.text) out += data_line(chat_chunk(a, Json{{"content", t}}));
  for (const auto& r : a.refusal) out += data_line(chat_chunk(a, Json{{"refusal", r}}));
  // The first chunk of a call carries its id and name. The fragments after it carry just the index
  // and a piece of the arguments, so a client has to join them by index.
  for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
    const auto& call = a.tool_calls[i];
    out += data_line(chat_chunk(a, Json{{"tool_calls", Json::array({chat_tool_call(i, call, false)})}}));
    for (const auto& piece : call.argument_pieces) {
      Json fragment = Json::object();
      fragment["index"] = i;
      fragment["function"] = Json{{"arguments", piece}};
      out += data_line(chat_chunk(a, Json{{"tool_calls", Json::array({fragment})}}));
    }
  }
  // A failed answer breaks off here: what was streamed so far stands, but neither a finish reason
  // nor the [DONE] mark follows.
  if (a.error) {
    out += data_line(Json{{"error", {{"message", *a.error}, {"type", "server_error"}, {"code", nullptr}}}});
    return out;
  }
  // Tool calls turn the reason "stop" into "tool_calls"; another reason, such as "length", is
  // kept.
  const std::string finish = a.tool_calls.empty() ? a.finish_reason : (a.finish_reason == "stop" ? "tool_calls" : a.finish_reason);
  out += data_line(chat_chunk(a, Json::object(), finish));
  // Usage travels in a chunk of its own after the finish reason, with an empty choices array, so a
  // client must not take the first choice for granted.
  if (a.usage) {
    Json c = Json::object();
    c["id"] = "chatcmpl-mock";
    c["object"] = "chat.completion.chunk";
    c["created"] = kCreated;
    c["model"] = a.model;
    c["choices"] = Json::array();
    c["usage"] = chat_usage(*a.usage);
    out += data_line(c);
  }
  out += "data: [DONE]\n\n";
  return out;
}

std::string chat_completions_json(const MockAnswer& a) {
  Json message = Json::object();
  message["role"] = "assistant";
  // An answer without text has a null content here, not an empty string.
  message["content"] = a.text.empty() ? Json() : Json(joined(a.text));
  if (!a.refusal.empty()) message["refusal"] = joined(a.refusal);
  if (!a.reasoning.empty()) message["reasoning_content"] = joined(a.reasoning);
  if (!a.tool_calls.empty()) {
    Json calls = Json::array();
    for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
      Json c = chat_tool_call(i, a.tool_calls[i], true);
      // The index serves to join streamed fragments; in a whole document the position in the array
      // takes its place.
      c.erase("index");
      calls.push_back(std::move(c));
    }
    message["tool_calls"] = std::move(calls);
  }
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = a.tool_calls.empty() ? a.finish_reason : "tool_calls";
  Json doc = Json::object();
  doc["id"] = "chatcmpl-mock";
  doc["object"] = "chat.completion";
  doc["created"] = kCreated;
  doc["model"] = a.model;
  doc["choices"] = Json::array({std::move(choice)});
  if (a.usage) doc["usage"] = chat_usage(*a.usage);
  return doc.dump();
}

// Streams an answer as typed items. Every item is opened with an "added" event, filled by deltas,
// closed by "done" events that repeat its full content, and then kept in outputs for the closing
// response.
std::string responses_sse(const MockAnswer& a) {
  std::string out;
  std::uint64_t seq = 0;
  // Numbers the events from 0 in the order they are written, so they must all go through here. The
  // type is put both in the event line and in the JSON, as clients may read either.
  auto event = [&](std::string_view type, Json data) {
    Json j = Json::object();
    j["type"] = type;
    for (auto& [k, v] : data.items()) j[k] = v;
    j["sequence_number"] = seq++;
    out += event_block(type, j);
  };
  event("response.created", Json{{"response", response_object(a, "in_progress", Json::array())}});
  // Moves on by one per finished item, and absent kinds take no number: reasoning, text and one
  // tool call get 0, 1 and 2, while a lone tool call gets 0.
  std::size_t output_index = 0;
  Json outputs = Json::array();
  if (!a.reasoning.empty()) {
    Json item{{"id", "rs_mock"}, {"type", "reasoning"}, {"summary", Json::array()}};
    event("response.output_item.added", Json{{"output_index", output_index}, {"item", item}});
    const Json where{{"item_id", "rs_mock"}, {"output_index", output_index}, {"summary_index", 0}};
    // Adds an event's own fields to the three that locate the summary part, so that the part's
    // events all point at the same place.
    auto with = [&](Json extra) {
      Json j = where;
      for (auto& [k, v] : extra.items()) j[k] = v;
      return j;
    };
    event("response.reasoning_summary_part.added", with(Json{{"part", {{"type", "summary_text"}, {"text", ""}}}}));
    for (const auto& r : a.reasoning) event("response.reasoning_summary_text.delta", with(Json{{"delta", r}}));
    const Json summary{{"type", "summary_text"}, {"text", joined(a.reasoning)}};
    event("response.reasoning_summary_text.done", with(Json{{"text", joined(a.reasoning)}}));
    event("response.reasoning_summary_part.done", with(Json{{"part", summary}}));
    // The item was announced with an empty summary; it is completed before the done event and
    // before the copy for outputs, so both show the full text.
    item["summary"] = Json::array({summary});
    event("response.output_item.done", Json{{"output_index", output_index}, {"item", item}});
    outputs.push_back(item);
    ++output_index;
  }
  if (!a.text.empty()) {
    Json item{{"id", "msg_mock"}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"}, {"content", Json::array()}};
    event("response.output_item.added", Json{{"output_index", output_index}, {"item", item}});
    Json part{{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
    event("response.content_part.added",
          Json{{"item_id", "msg_mock"}, {"output_index", output_index}, {"content_index", 0}, {"part", part}});
    for (const auto& t : a.text)
      event("response.output_text.delta",
            Json{{"item_id", "msg_mock"}, {"output_index", output_index}, {"content_index", 0}, {"delta", t}});
    const std::string all = joined(a.text);
    event("response.output_text.done",
          Json{{"item_id", "msg_mock"}, {"output_index", output_index}, {"content_index", 0}, {"text", all}});
    // part went out empty in the "added" event and is reused here with the whole text, then placed
    // in the item.
    part["text"] = all;
    event("response.content_part.done",
          Json{{"item_id", "msg_mock"}, {"output_index", output_index}, {"content_index", 0}, {"part", part}});
    item["status"] = "completed";
    item["content"] = Json::array({part});
    event("response.output_item.done", Json{{"output_index", output_index}, {"item", item}});
    outputs.push_back(item);
    ++output_index;
  }
  if (!a.refusal.empty()) {
    // A refusal is a message item of its own with its own id, so an answer with both text and
    // refusal yields two messages.
    Json item{{"id", "msg_refusal"}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"}, {"content", Json::array()}};
    event("response.output_item.added", Json{{"output_index", output_index}, {"item", item}});
    Json part{{"type", "refusal"}, {"refusal", ""}};
    const Json where{{"item_id", "msg_refusal"}, {"output_index", output_index}, {"content_index", 0}};
    auto with = [&](Json extra) {
      Json j = where;
      for (auto& [k, v] : extra.items()) j[k] = v;
      return j;
    };
    event("response.content_part.added", with(Json{{"part", part}}));
    for (const auto& r : a.refusal) event("response.refusal.delta", with(Json{{"delta", r}}));
    const std::string all = joined(a.refusal);
    event("response.refusal.done", with(Json{{"refusal", all}}));
    part["refusal"] = all;
    event("response.content_part.done", with(Json{{"part", part}}));
    item["status"] = "completed";
    item["content"] = Json::array({part});
    event("response.output_item.done", Json{{"output_index", output_index}, {"item", item}});
    outputs.push_back(item);
    ++output_index;
  }
  for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
    const auto& call = a.tool_calls[i];
    // The item id ties the argument events to their item and is made from the position, as in
    // "fc_mock_0"; call_id is the script's own id and a separate field.
    const std::string item_id = "fc_mock_" + std::to_string(i);
    Json item{{"id", item_id}, {"type", "function_call"}, {"status", "in_progress"}, {"arguments", ""},
              {"call_id", call.id}, {"name", call.name}};
    // A script with an empty id plays a peer that leaves call_id out, which differs from sending
    // an empty one.
    if (call.id.empty()) item.erase("call_id");
    event("response.output_item.added", Json{{"output_index", output_index}, {"item", item}});
    for (const auto& piece : call.argument_pieces)
      event("response.function_call_arguments.delta",
            Json{{"item_id", item_id}, {"output_index", output_index}, {"delta", piece}});
    event("response.function_call_arguments.done",
          Json{{"item_id", item_id}, {"output_index", output_index}, {"arguments", joined(call.argument_pieces)}});
    item["status"] = "completed";
    item["arguments"] = joined(call.argument_pieces);
    event("response.output_item.done", Json{{"output_index", output_index}, {"item", item}});
    outputs.push_back(item);
    ++output_index;
  }
  // The error event takes the place of the closing response, so a client sees no final status and
  // no usage.
  if (a.error) {
    event("error", Json{{"code", "server_error"}, {"message", *a.error}, {"param", nullptr}});
    return out;
  }
  // The status inside the response and the name of the closing event below hang on the same test
  // and must change together.
  Json done = response_object(a, a.finish_reason == "length" ? "incomplete" : "completed", outputs);
  if (a.usage) {
    done["usage"] = Json{{"input_tokens", a.usage->prompt_tokens},
                         {"input_tokens_details", {{"cached_tokens", a.usage->cached_tokens}}},
                         {"output_tokens", a.usage->completion_tokens},
                         {"output_tokens_details", {{"reasoning_tokens", 0}}},
                         {"total_tokens", a.usage->prompt_tokens + a.usage->completion_tokens}};
  }
  event(a.finish_reason == "length" ? "response.incomplete" : "response.completed", Json{{"response", done}});
  return out;
}

// Streams an answer as numbered content blocks between message_start and message_stop. A refusal
// gets no block; it shows in the stop reason alone.
std::string messages_sse(const MockAnswer& a) {
  // message_start and message_delta both carry usage, so a script without any falls back to a
  // default MockUsage.
  const MockUsage usage = a.usage.value_or(MockUsage{});
  std::string out;
  out += event_block("message_start", Json{{"type", "message_start"},
                                           {"message", message_object(a, Json::array(), nullptr, usage, true)}});
  out += event_block("ping", Json{{"type", "ping"}});
  std::size_t index = 0;
  // Writes one whole block, from start to stop, and then moves the index on, so blocks never
  // overlap. key names the field of the delta that holds the piece, such as "text" for a
  // text_delta.
  auto block = [&](Json start, std::string_view delta_type, std::string_view key, const std::vector<std::string>& pieces) {
    out += event_block("content_block_start",
                       Json{{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(start)}});
    for (const auto& p : pieces)
      out += event_block("content_block_delta", Json{{"type", "content_block_delta"},
                                                     {"index", index},
                                                     {"delta", {{"type", delta_type}, {key, p}}}});
    out += event_block("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  };
  if (!a.reasoning.empty())
    block(Json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}, "thinking_delta", "thinking", a.reasoning);
  if (!a.text.empty()) block(Json{{"type", "text"}, {"text", ""}}, "text_delta", "text", a.text);
  for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
    const auto& call = a.tool_calls[i];
    // input is an empty object at the start; the arguments follow as pieces of JSON text, which a
    // client can parse once they are joined.
    block(Json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", Json::object()}},
          "input_json_delta", "partial_json", call.argument_pieces);
  }
  // Comes before message_delta, so a failed stream ends with no stop reason.
  if (a.error) {
    out += event_block("error", Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", *a.error}}}});
    return out;
  }
  out += event_block("message_delta", Json{{"type", "message_delta"},
                                           {"delta", {{"stop_reason", stop_reason(a)}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", usage.completion_tokens}}}});
  out += event_block("message_stop", Json{{"type", "message_stop"}});
  return out;
}

std::string messages_json(const MockAnswer& a) {
  Json content = Json::array();
  if (!a.reasoning.empty()) content.push_back(Json{{"type", "thinking"}, {"thinking", joined(a.reasoning)}, {"signature", ""}});
  if (!a.text.empty()) content.push_back(Json{{"type", "text"}, {"text", joined(a.text)}});
  for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
    const auto& call = a.tool_calls[i];
    // Parsing is told not to throw. Pieces that join to valid JSON, like {"a": and 1}, become the
    // input; text that does not parse gives an empty object, since this format carries the input
    // as JSON and not as a string.
    Json input = Json::parse(joined(call.argument_pieces), nullptr, false);
    content.push_back(Json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name},
                           {"input", input.is_discarded() ? Json::object() : input}});
  }
  return message_object(a, std::move(content), stop_reason(a), a.usage.value_or(MockUsage{}), false).dump();
}

std::string sse_body(WireProtocol protocol, const MockAnswer& answer) {
  switch (protocol) {
    case WireProtocol::ChatCompletions: return chat_completions_sse(answer);
    case WireProtocol::Responses: return responses_sse(answer);
    case WireProtocol::Messages: return messages_sse(answer);
  }
  // Reached just for a value outside the three enumerators.
  return {};
}

MockReply MockReply::sse(std::string body) {
  MockReply r;
  r.body = std::move(body);
  return r;
}

MockReply MockReply::json(int status, std::string body) {
  MockReply r;
  r.status = status;
  r.body = std::move(body);
  // Makes play() fall back to application/json when the reply names no content type itself.
  r.event_stream = false;
  return r;
}

// Works on a temporary, so it can be chained onto sse() or json(); the reply is moved along and
// its body is not copied.
MockReply MockReply::every(std::size_t bytes) && {
  piece_bytes = bytes;
  return std::move(*this);
}

MockReply MockReply::cut_at(std::vector<std::size_t> offsets) && {
  cuts = std::move(offsets);
  return std::move(*this);
}

// ---- server ------------------------------------------------------------------------------------------------

struct MockModelServer::Impl {
  // A reply as pushed, or the maker of one.
  struct Queued {
    // Exactly one of the two is set: push() fills reply and push_made() fills make. next() relies
    // on this when it takes the reply of an entry without a maker.
    std::optional<MockReply> reply;
    MockReplyMaker make;
  };
  // Guards queues, fallbacks and served, and is the mutex that waits on arrived use.
  std::mutex mutex;
  std::map<WireProtocol, std::deque<Queued>> queues;
  // Shared with the connections that play them: a long recorded answer is not copied for every request.
  std::map<WireProtocol, std::shared_ptr<const MockReply>> fallbacks;
  std::size_t served = 0;
  std::condition_variable arrived;
  // Last, so it is destroyed first: its connection threads read the queues above until it has joined them.
  HttpServer http;

  // Picks the reply for one request: the oldest queued entry, which is used up, or else the
  // protocol's fallback, which stays for later requests. Null means that neither exists.
  std::shared_ptr<const MockReply> next(WireProtocol p, const ReceivedRequest& request) {
    Queued queued;
    {
      std::lock_guard lock(mutex);
      auto& q = queues[p];
      if (q.empty()) {
        if (auto it = fallbacks.find(p); it != fallbacks.end()) return it->second;
        return nullptr;
      }
      // Taken out under the lock, so two requests arriving together cannot get the same entry.
      queued = std::move(q.front());
      q.pop_front();
    }
    // A maker runs outside the lock: it may take its time reading the request.
    if (queued.make) return std::make_shared<const MockReply>(queued.make(request));
    return std::make_shared<const MockReply>(std::move(*queued.reply));
  }

  void serve(WireProtocol p, const ReceivedRequest& request, HttpResponder& out) {
    {
      std::lock_guard lock(mutex);
      // Counted before the reply is chosen or played, so wait_for_requests() can return while a
      // slow or stalled reply is still under way.
      ++served;
    }
    arrived.notify_all();
    auto reply = next(p, request);
    if (!reply) {
      // A request the script did not foresee gets a plain 500 at once, so the test fails with a
      // readable text and does not hang.
      out.respond(500, {{"Content-Type", "text/plain"}}, "mock: no scripted reply");
      return;
    }
    play(*reply, out);
  }

  // Plays one reply from start to end. Whenever the responder returns false from a pause or a
  // write, the play stops there and nothing more is sent.
  static void play(const MockReply& r, HttpResponder& out) {
    if (r.head_delay.count() > 0 && !out.pause(r.head_delay)) return;
    // Breaks the connection with no status line sent, though head_delay has already passed.
    if (r.drop_before_head) {
      out.drop();
      return;
    }
    HeaderList headers = r.headers;
    const bool has_type = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
      std::string n = h.first;
      // Header names do not depend on case, so "content-type" set by a test counts too. The cast
      // matters because tolower is undefined for negative char values.
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return n == "content-type";
    });
    if (!has_type) headers.emplace_back("Content-Type", r.event_stream ? "text/event-stream" : "application/json");
    // With nothing to shape, the body goes out in one respond() call; any cut, pause, stall, drop
    // or hook needs the chunked path below.
    const bool plain = r.cuts.empty() && r.piece_bytes == 0 && !r.stall_at && !r.drop_at && !r.before_piece &&
                       r.pause_between.count() == 0;
    if (plain) {
      out.respond(r.status, headers, r.body);
      return;
    }
    if (!out.begin_chunked(r.status, headers)) return;
    // Piece boundaries: the cuts, the regular pieces, and the stall and drop offsets.
    std::vector<std::size_t> bounds = r.cuts;
    // Adds the inner multiples alone: a body of 10 bytes in pieces of 4 gets 4 and 8 here, and the
    // end, 10, is added below.
    if (r.piece_bytes > 0)
      for (std::size_t at = r.piece_bytes; at < r.body.size(); at += r.piece_bytes) bounds.push_back(at);
    if (r.stall_at) bounds.push_back(*r.stall_at);
    if (r.drop_at) bounds.push_back(*r.drop_at);
    bounds.push_back(r.body.size());
    // Merges the boundaries into one rising list: a cut at 3, pieces of 4 and a stall at 4 in a
    // 10-byte body give 3, 4, 8, 10, that is, pieces of 3, 1, 4 and 2 bytes.
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::size_t at = 0;
    std::size_t piece = 0;
    for (std::size_t bound : bounds) {
      // An offset past the end is pulled back to the body's size, which keeps the substr below in
      // range.
      bound = std::min(bound, r.body.size());
      // at is the number of bytes sent so far. With a drop at 6 in a 10-byte body, the piece
      // ending at 6 is sent and the next round breaks the connection.
      if (r.drop_at && at >= *r.drop_at) {
        out.drop();
        return;
      }
      // An exact comparison works because the stall offset is itself a boundary, so at lands on
      // it.
      if (r.stall_at && at == *r.stall_at && r.stall_for.count() > 0 && !out.pause(r.stall_for)) return;
      // Leaves out empty pieces; in chunked coding a chunk of length zero marks the end of the
      // body.
      if (bound <= at) continue;
      // Pauses lie between pieces, so there is none before the first.
      if (piece > 0 && r.pause_between.count() > 0 && !out.pause(r.pause_between)) return;
      // The hook gets the number of the piece about to go out, counted from 0, and runs on the
      // thread that serves the request: blocking in it holds the piece back.
      if (r.before_piece) r.before_piece(piece);
      if (!out.chunk(std::string_view(r.body).substr(at, bound - at))) return;
      at = bound;
      ++piece;
    }
    // An offset equal to the body's size is reached after the last piece, when the loop may have
    // no round left to act on it. Without this test the reply would end normally.
    if (r.drop_at && at >= *r.drop_at) {
      out.drop();
      return;
    }
    // Likewise for a stall at the very end: the whole body is out, but the end of the stream is
    // held back.
    if (r.stall_at && at == *r.stall_at && r.stall_for.count() > 0 && !out.pause(r.stall_for)) return;
    out.finish();
  }
};

MockModelServer::MockModelServer() : impl_(std::make_unique<Impl>()) {
  const std::pair<WireProtocol, const char*> routes[] = {{WireProtocol::ChatCompletions, "/v1/chat/completions"},
                                                         {WireProtocol::Responses, "/v1/responses"},
                                                         {WireProtocol::Messages, "/v1/messages"}};
  for (const auto& [protocol, path] : routes) {
    // Each handler gets its own copies of the pointer and the protocol, since the loop's variables
    // end with their round. The plain pointer stays valid because the HTTP server that holds the
    // handlers is a member of the same Impl.
    impl_->http.route("POST", path, [impl = impl_.get(), p = protocol](const ReceivedRequest& request, HttpResponder& out) {
      impl->serve(p, request, out);
    });
  }
}

// Defined here because destroying the unique_ptr needs the complete Impl.
MockModelServer::~MockModelServer() = default;

std::uint16_t MockModelServer::port() const { return impl_->http.port(); }
// Ends in /v1, for clients that add just the endpoint's path; root_url() below is for those that
// add the version themselves.
std::string MockModelServer::base_url() const { return impl_->http.url("/v1"); }
std::string MockModelServer::root_url() const { return impl_->http.url(""); }

void MockModelServer::push(WireProtocol protocol, MockReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queues[protocol].push_back(Impl::Queued{.reply = std::move(reply), .make = {}});
}

void MockModelServer::push_made(WireProtocol protocol, MockReplyMaker make) {
  std::lock_guard lock(impl_->mutex);
  // The maker is stored and not run: next() calls it with the request it answers, on that
  // request's thread.
  impl_->queues[protocol].push_back(Impl::Queued{.reply = std::nullopt, .make = std::move(make)});
}

void MockModelServer::set_fallback(WireProtocol protocol, MockReply reply) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier fallback. A connection still playing the old one keeps it alive through
  // its own shared_ptr.
  impl_->fallbacks.insert_or_assign(protocol, std::make_shared<const MockReply>(std::move(reply)));
}

std::vector<ReceivedRequest> MockModelServer::requests() const { return impl_->http.requests(); }
std::size_t MockModelServer::request_count() const { return impl_->http.requests().size(); }
void MockModelServer::keep_request_bodies(bool keep) { impl_->http.keep_bodies(keep); }

std::size_t MockModelServer::connections_accepted() const { return impl_->http.connections_accepted(); }

// n counts from the server's start, not from this call: after two requests, waiting for one more
// takes n = 3. Returns at once if the count is already reached, and false if the bound passes
// first.
bool MockModelServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, bound, [&] { return impl_->served >= n; });
}

}  // namespace velkor::testing
