/*
 * Builds a table of good and damaged model answers to be played by a mock server, and the
 * transport that is to read them. Each row of stream_cases has a function that makes the replies
 * for a given protocol, together with the outcome and text to expect and, where it matters, the
 * number of requests, the wait and the finish reason. Most helpers render a well-formed answer
 * first and then edit the finished text at a marker, so the markers have to match what the
 * renderers write, down to the spacing. transport_to gives the three protocols the same server,
 * time limit and tuning.
 */
#include "damaged_streams.hpp"

#include <ctime>
#include <string>
#include <tuple>
#include <utility>

#include "transport_test_util.hpp"
#include "utils/json.hpp"

namespace velkor::llm::testing {

namespace {

// Text of the mock answers may hold these markers, replaced by raw bytes after rendering (the renderer
// writes JSON, which cannot hold bytes that are not UTF-8).
std::string with_raw_bytes(std::string body) {
  // FF cannot occur in UTF-8 at all, while C3 and A9 are the two halves of "é" and can be put into
  // separate pieces.
  const std::pair<std::string_view, std::string_view> marks[] = {{"@FF@", "\xFF"}, {"@C3@", "\xC3"}, {"@A9@", "\xA9"}};
  for (const auto& [mark, bytes] : marks)
    for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at)) body.replace(at, mark.size(), bytes);
  return body;
}

MockAnswer text_answer(std::vector<std::string> pieces, std::string finish = "stop") {
  MockAnswer a;
  a.text = std::move(pieces);
  a.finish_reason = std::move(finish);
  return a;
}

// Writes the text alone: tool calls, usage and the finish reason of the answer are left out, which
// is enough for the row that reads a JSON body whole.
std::string responses_json(const MockAnswer& a) {
  std::string text;
  for (const auto& t : a.text) text += t;
  return Json{{"object", "response"},
              {"status", "completed"},
              {"output", Json::array({Json{{"type", "message"},
                                           {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}}})}}
      .dump();
}

std::string json_body(const Protocol& p, const MockAnswer& a) {
  switch (p.wire) {
    case WireProtocol::ChatCompletions: return chat_completions_json(a);
    case WireProtocol::Responses: return responses_json(a);
    case WireProtocol::Messages: return messages_json(a);
  }
  return {};
}

// The event that carries `marker`: its data line cut short (the JSON never closes).
std::string truncated_event(std::string body, std::string_view marker) {
  // Erases from the first marker up to the blank line but not the blank line itself, so the event
  // still ends and later ones are untouched. With "second" as marker, a line ending in
  // "text":"second"} stops after "text":" inside an open string. The marker has to be present:
  // erase throws for a position past the end.
  const auto at = body.find(marker);
  const auto end = body.find("\n\n", at);
  return body.erase(at, end - at);
}

// The event that carries `marker` written over two data lines.
std::string two_line_event(std::string body, std::string_view marker) {
  const auto at = body.find(marker);
  // The break goes after the last comma that stands before a quote ahead of the marker, that is,
  // between two JSON members. The reader joins data lines with a newline, which is mere white
  // space there, so {"a":1,"b":"second"} still parses; inside a string it would not.
  const auto comma = body.rfind(",\"", at);
  return body.insert(comma + 1, "\ndata: ");
}

// The body without the events that carry `marker`.
std::string without_events(std::string body, std::string_view marker) {
  for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker)) {
    // The blank line before the marker ends the previous event, so this one starts two bytes
    // later, or at 0 if it is the first. The cut takes the event's own blank line too, or an empty
    // event would be left behind. Positions shift with each cut, so the search starts again from
    // the front.
    const auto start = body.rfind("\n\n", at);
    const auto begin = start == std::string::npos ? 0 : start + 2;
    body.erase(begin, body.find("\n\n", at) + 2 - begin);
  }
  return body;
}

std::string replaced(std::string body, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text. stopped_body replaces "status":"incomplete" by a
  // text that begins with the same words, and searching from the old position would find it again
  // without end.
  for (auto at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size())) body.replace(at, from.size(), to);
  return body;
}

// An HTTP-date (IMF-fixdate) of `t`.
std::string http_date(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  // The header's time is in GMT, so the time is broken down as UTC and not as local time; gmtime_r
  // writes to the tm given here and not to a shared one.
  gmtime_r(&tt, &utc);
  char text[64];
  // The result is 29 characters long, well within the buffer. %a and %b give the English names the
  // header needs under the C locale.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// An answer (text, tool calls) stopped by the provider for `reason` ("length" or "content_filter"), as each
// protocol says it.
std::string stopped_body(const Protocol& p, std::string_view reason, MockAnswer a = text_answer({"cut ", "short"})) {
  const bool length = reason == "length";
  // Only chat completions takes the reason as it stands. The other two are rendered as a stop for
  // length and edited below: Responses gets the details that name the reason, and Messages has
  // max_tokens turned into refusal when the reason is the filter.
  a.finish_reason = p.wire == WireProtocol::ChatCompletions ? std::string(reason) : "length";
  switch (p.wire) {
    case WireProtocol::ChatCompletions: return chat_completions_sse(a);
    case WireProtocol::Responses:
      return replaced(responses_sse(a), R"("status":"incomplete")",
                      length ? R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})"
                             : R"("status":"incomplete","incomplete_details":{"reason":"content_filter"})");
    case WireProtocol::Messages: {
      const std::string body = messages_sse(a);
      return length ? body : replaced(body, R"("stop_reason":"max_tokens")", R"("stop_reason":"refusal")");
    }
  }
  return {};
}

// Some text and one call of the read tool with its arguments in these pieces.
MockAnswer text_and_read(std::vector<std::string> argument_pieces) {
  MockAnswer a = text_answer({"cut "});
  // The pieces go in as they are, so a caller can pass arguments that never close.
  a.tool_calls = {MockToolCall{"c1", "read", std::move(argument_pieces)}};
  return a;
}

// A text answer whose stream ends without saying why the model stopped.
std::string unfinished_body(const Protocol& p) {
  // Whole events are taken out, so what is left is well formed and only the end is missing.
  // Messages tells its end in two events, message_delta and message_stop, and so needs two cuts.
  const std::string body = sse_body(p.wire, text_answer({"no ", "end"}));
  switch (p.wire) {
    case WireProtocol::ChatCompletions: return without_events(body, R"("finish_reason":"stop")");
    case WireProtocol::Responses: return without_events(body, "event: response.completed");
    case WireProtocol::Messages: return without_events(without_events(body, "event: message_delta"), "event: message_stop");
  }
  return {};
}

std::string wrong_protocol_body(const Protocol& p) {
  // Each protocol is given a sound stream of another one, so the call can only fail over the
  // protocol and not over damage.
  const MockAnswer a = text_answer({"x"});
  switch (p.wire) {
    case WireProtocol::ChatCompletions: return messages_sse(a);
    case WireProtocol::Responses: return chat_completions_sse(a);
    case WireProtocol::Messages: return responses_sse(a);
  }
  return {};
}

}  // namespace

// The caller owns the transport. It is given the server's address and not the server, so the
// server has to stay alive for as long as calls are made.
std::unique_ptr<Transport> transport_to(const MockModelServer& server, const Protocol& p, const TransportTuning& tuning,
                                        std::uint64_t timeout_secs) {
  switch (p.wire) {
    case WireProtocol::ChatCompletions: {
      auto c = chat_config(server.base_url());
      c.timeout_secs = timeout_secs;
      return std::make_unique<ChatCompletionsTransport>(c, std::nullopt, tuning);
    }
    case WireProtocol::Responses: {
      ResponsesConfig c;
      c.base_url = server.base_url();
      c.api_key = "sk-resp";
      c.model = "mock-model";
      c.timeout_secs = timeout_secs;
      c.provider_kind = ProviderKind::Custom;
      return std::make_unique<ResponsesTransport>(c, tuning);
    }
    case WireProtocol::Messages: {
      AnthropicConfig c;
      c.api_key = "sk-ant";
      c.base_url = server.base_url();
      c.model = "mock-model";
      c.timeout_secs = timeout_secs;
      c.provider_kind = ProviderKind::Custom;
      return std::make_unique<AnthropicTransport>(c, std::nullopt, tuning);
    }
  }
  return nullptr;
}

// The rows hold functions instead of finished bodies, because the protocol is known only when a
// row is played. What they need from timings is copied into them, so the table may outlive it.
std::vector<StreamCase> stream_cases(const StreamTimings& timings) {
  auto one = [](std::function<std::string(const Protocol&)> body) {
    // One streamed reply sent in pieces of 7 bytes, so that lines and characters are split between
    // reads. body is captured by copy because this function is gone by the time the row runs.
    return [body](const Protocol& p) { return std::vector<MockReply>{MockReply::sse(body(p)).every(7)}; };
  };
  const auto silence = timings.silence;
  std::vector<StreamCase> cases;
  cases.push_back({"bad-byte", "a damaged byte in the text is kept as U+FFFD",
                   one([](const Protocol& p) { return with_raw_bytes(sse_body(p.wire, text_answer({"a@FF@", "b"}))); }),
                   Outcome::Success, "a\uFFFDb"});
  cases.push_back({"split-char", "a character split between two events is joined",
                   one([](const Protocol& p) { return with_raw_bytes(sse_body(p.wire, text_answer({"caf@C3@", "@A9@!"}))); }),
                   Outcome::Success, "café!"});
  // The third fragment is C3 and the fourth begins with A9, so "é" is formed across two events,
  // right after an FF in the second that becomes U+FFFD. The replacement must not swallow the half
  // character that follows.
  cases.push_back({"bad-tool-args", "a damaged byte in tool arguments is kept, every fragment used",
                   one([](const Protocol& p) {
                     MockAnswer a;
                     a.tool_calls = {MockToolCall{"c1", "read", {"{\"p\":\"/tmp/", "x@FF@", "@C3@", "@A9@.txt\"}"}}};
                     return with_raw_bytes(sse_body(p.wire, a));
                   }),
                   Outcome::Success, "", 1, false, "{\"p\":\"/tmp/x\uFFFDé.txt\"}"});
  // "first" has arrived whole by then, and the call must fail all the same.
  cases.push_back({"truncated-json", "truncated JSON fails the call",
                   one([](const Protocol& p) { return truncated_event(sse_body(p.wire, text_answer({"first", "second"})), "second"); }),
                   Outcome::Failure, "not valid JSON"});
  cases.push_back({"two-data-lines", "an event over two data lines is joined",
                   one([](const Protocol& p) { return two_line_event(sse_body(p.wire, text_answer({"first", "second"})), "second"); }),
                   Outcome::Success, "firstsecond"});
  // The end marker added here is chat's own, and it is sent in the other two protocols as well; in
  // none of them may it hide the error that came before.
  cases.push_back({"error-then-done", "an error then the end marker keeps the provider's message",
                   one([](const Protocol& p) {
                     MockAnswer a = text_answer({"partial"});
                     a.error = std::string(kStreamErrorText);
                     return sse_body(p.wire, a) + "data: [DONE]\n\n";
                   }),
                   Outcome::Failure, std::string(kStreamErrorText)});
  cases.push_back({"error-then-close", "an error then the connection closes keeps the provider's message",
                   one([](const Protocol& p) {
                     MockAnswer a = text_answer({"partial"});
                     a.error = std::string(kStreamErrorText);
                     return sse_body(p.wire, a);
                   }),
                   Outcome::Failure, std::string(kStreamErrorText)});
  // Does not use the wrapper above, as that makes an event stream and this reply has to be plain
  // JSON.
  cases.push_back({"json-body", "a JSON body where a stream was asked for is read whole",
                   [](const Protocol& p) {
                     return std::vector<MockReply>{MockReply::json(200, json_body(p, text_answer({" whole ", "answer"})))};
                   },
                   Outcome::Success, " whole answer"});
  cases.push_back({"wrong-protocol", "a server of the wrong protocol is named as the likely cause",
                   one([](const Protocol& p) { return wrong_protocol_body(p); }), Outcome::Failure, "is the base URL one of a"});
  cases.push_back({"silence-first", "a silence after the head before any text is waited out on the same request",
                   [silence](const Protocol& p) {
                     auto silent = MockReply::sse(sse_body(p.wire, text_answer({"late"})));
                     // The stall comes before the first byte of the body. The second reply is
                     // there to give a needless retry away: its text would be "again" and the
                     // count 2, where "late" and 1 are expected.
                     silent.stall_at = 0;
                     silent.stall_for = silence;
                     return std::vector<MockReply>{silent, MockReply::sse(sse_body(p.wire, text_answer({"again"})))};
                   },
                   Outcome::Success, "late", 1, true});
  // A server that takes the request, sends a keep-alive comment or its first event (chat's role chunk), and
  // then nothing: asked once more, then the call ends naming it.
  for (const auto& [id, keep_alive] : {std::pair<const char*, bool>{"keepalive-silence", true}, {"first-event-silence", false}}) {
    cases.push_back({id, "a keep-alive or a first event and then nothing is asked once more, then named",
                     [silence, keep_alive](const Protocol& p) {
                       const std::string answer = sse_body(p.wire, text_answer({"late"}));
                       const std::string body = keep_alive ? ": keep-alive\n\n" + answer : answer;
                       auto silent = MockReply::sse(body);
                       silent.stall_at = keep_alive ? 14 : body.find("\n\n") + 2;
                       silent.stall_for = silence;
                       return std::vector<MockReply>{silent, silent};
                     },
                     Outcome::Failure, "took the request and sent no content", 2, true});
    // The wait expected before the second request, equal to the first step of the 2, 4, 8 back-off
    // further down.
    cases.back().waited = std::chrono::seconds(2);
  }
  cases.push_back({"silence-mid", "a silence after text keeps what arrived, marked salvaged",
                   [silence](const Protocol& p) {
                     const std::string body = sse_body(p.wire, text_answer({"kept", "lost"}));
                     auto silent = MockReply::sse(body);
                     // The stall begins just past the blank line that ends the event with "kept",
                     // so that event is complete and nothing of "lost" has been sent. One request
                     // is expected, as text already shown must not be asked for again.
                     silent.stall_at = body.find("\n\n", body.find("kept")) + 2;
                     silent.stall_for = silence;
                     return std::vector<MockReply>{silent};
                   },
                   Outcome::Salvaged, "kept", 1, true});
  cases.push_back({"past-total-limit", "an answer still streaming past the total limit is not cut",
                   [](const Protocol& p) {
                     // Twelve pieces 120 ms apart: longer than the one-second total limit in all.
                     std::vector<std::string> pieces(12, "tok ");
                     const std::string body = sse_body(p.wire, text_answer(pieces));
                     // Dividing by 12 and adding 1 keeps the count at twelve pieces or fewer. A
                     // body of 1200 bytes gives pieces of 101, eleven full ones and one of 89; the
                     // eleven pauses between them take 1.32 s, more than the limit of one second.
                     auto slow = MockReply::sse(body).every(body.size() / 12 + 1);
                     slow.pause_between = 120ms;
                     return std::vector<MockReply>{slow};
                   },
                   Outcome::Success, "tok tok tok tok tok tok tok tok tok tok tok tok ", 1, true});
  StreamCase busy{"429-retry-after", "429 then 200 honours Retry-After",
                  [after = timings.retry_after_secs](const Protocol& p) {
                    auto busy = MockReply::json(429, Json{{"error", {{"message", kBusyText}}}}.dump());
                    busy.headers = {{"Retry-After", std::to_string(after)}};
                    return std::vector<MockReply>{busy, MockReply::sse(sse_body(p.wire, text_answer({"ok"})))};
                  },
                  Outcome::Success, "ok", 2, true};
  // The wait has to be the number of seconds the header named, not the call's own back-off.
  busy.waited = std::chrono::seconds(timings.retry_after_secs);
  cases.push_back(std::move(busy));
  // A server that asks for longer than a call waits, in each form of the header: the date is ten hours
  // from the real clock (the fake clocks that play these rows start at it).
  for (const auto& [id, value] : {std::pair<const char*, std::string>{"retry-after-long", "36000"},
                                  {"retry-after-date", http_date(std::chrono::system_clock::now() + std::chrono::hours(10))}}) {
    StreamCase long_wait{id, "a Retry-After longer than a call waits ends the call, no request sent before it",
                         [value](const Protocol&) {
                           auto busy = MockReply::json(429, Json{{"error", {{"message", kBusyText}}}}.dump());
                           busy.headers = {{"Retry-After", value}};
                           // One request is expected, yet four replies are ready, so a retry made
                           // by mistake would be answered and show up in the count.
                           return std::vector<MockReply>{busy, busy, busy, busy};
                         },
                         Outcome::Failure, std::string(kBusyText), 1, true};
    // The call gives up as soon as it has read the header: it does not wait a part of the time
    // first. Both forms ask for about 36000 s.
    long_wait.waited = std::chrono::seconds(0);
    cases.push_back(std::move(long_wait));
  }
  // A server that says to come back at once, every time (asked again after the back-off's floor), or in
  // centuries (set aside: asked again after the call's own back-off).
  for (const auto& [id, value, busy_count, outcome] :
       {std::tuple<const char*, const char*, std::size_t, Outcome>{"retry-after-zero", "0", 2, Outcome::Success},
        {"retry-after-years", "99999999999", 4, Outcome::Failure}}) {
    // With "0", two busy replies and then "ok" make 2 + 1 = 3 requests. With the huge value, the
    // four busy replies use up the call's attempts and it fails with the busy text after 4
    // requests; the "ok" behind them is not reached.
    StreamCase spaced{id, "a Retry-After of 0 or of years is spaced by the call's back-off",
                      [value, busy_count](const Protocol& p) {
                        auto busy = MockReply::json(429, Json{{"error", {{"message", kBusyText}}}}.dump());
                        busy.headers = {{"Retry-After", value}};
                        std::vector<MockReply> replies(busy_count, busy);
                        replies.push_back(MockReply::sse(sse_body(p.wire, text_answer({"ok"}))));
                        return replies;
                      },
                      outcome, outcome == Outcome::Success ? "ok" : std::string(kBusyText), busy_count + (outcome == Outcome::Success ? 1 : 0),
                      true};
    // The waits between those requests: two of 2 s for "0", 4 s in all, and 2 + 4 + 8 = 14 s for
    // the value that is set aside.
    spaced.waited = std::chrono::seconds(outcome == Outcome::Success ? 2 + 2 : 2 + 4 + 8);
    cases.push_back(std::move(spaced));
  }
  // The answer complete before its last event (chat's usage chunk after the finish reason), that event
  // apart, then a connection held open.
  cases.push_back({"end-then-held", "an answer complete at its end mark ends there while the server holds the connection",
                   [](const Protocol& p) {
                     MockAnswer a = text_answer({"held"});
                     a.usage = MockUsage{3, 1, 0};
                     const std::string body = sse_body(p.wire, a);
                     // The body ends in a blank line that starts at size - 2. Searching back from
                     // size - 3 skips it and finds the one before, and 2 bytes further the last
                     // event begins. Cutting there sends that event apart from the others, 50 ms
                     // later.
                     auto held = MockReply::sse(body).cut_at({body.rfind("\n\n", body.size() - 3) + 2});
                     held.pause_between = 50ms;
                     // The stall comes after the last byte: the answer is complete, but the
                     // connection stays open for 120 s. A reader that waits for the close instead
                     // of the end mark would be held up that long.
                     held.stall_at = body.size();
                     held.stall_for = 120s;
                     return std::vector<MockReply>{held};
                   },
                   Outcome::Success, "held", 1, true, "", stream::FinishReason::Complete});
  // One request is expected: unlike a 429, a 400 is not asked again, and the unreadable body must
  // not hide the status.
  cases.push_back({"4xx-not-utf8", "a 4xx whose body is not UTF-8 fails at once",
                   [](const Protocol&) { return std::vector<MockReply>{MockReply::json(400, "\xFF\xFE bad")}; },
                   Outcome::Failure, "API error 400", 1, true});
  cases.push_back({"finish-length", "an answer cut at the output limit says so",
                   one([](const Protocol& p) { return stopped_body(p, "length"); }), Outcome::Success, "cut short", 1, false,
                   "", stream::FinishReason::Length});
  StreamCase filtered{"finish-filter", "an answer stopped by the content filter says so (messages: a refusal)",
                      one([](const Protocol& p) { return stopped_body(p, "content_filter"); }), Outcome::Success,
                      "cut short", 1, false, "", stream::FinishReason::ContentFilter};
  // Messages needs an expectation of its own, because its body for this row says refusal where the
  // other protocols name the filter.
  filtered.messages_finish = stream::FinishReason::Refusal;
  cases.push_back(std::move(filtered));
  // Tool calls at such an end are handed on with it, the end said: the loop runs none of a filter's and
  // none cut off.
  StreamCase filtered_tools{"filter-tools", "tool calls with a filter's stop come with the stop",
                            one([](const Protocol& p) { return stopped_body(p, "content_filter", text_and_read({R"({"p":"/a"})"})); }),
                            Outcome::Success, "cut ", 1, false, R"({"p":"/a"})", stream::FinishReason::ContentFilter};
  filtered_tools.messages_finish = stream::FinishReason::Refusal;
  cases.push_back(std::move(filtered_tools));
  // The two pieces join to {"p":"/tm, which is not valid JSON. It must come through as it is,
  // neither completed nor replaced by {}; the Length finish tells the caller why it is broken.
  cases.push_back({"length-cut-tool", "a tool call cut at the output limit comes as it was cut, with the stop",
                   one([](const Protocol& p) { return stopped_body(p, "length", text_and_read({R"({"p":)", R"("/tm)"})); }),
                   Outcome::Success, "cut ", 1, false, R"({"p":"/tm)", stream::FinishReason::Length});
  StreamCase refused{"refusal", "a typed refusal is the answer's text, and the answer ends as a refusal",
                     one([](const Protocol& p) {
                       MockAnswer a;
                       a.refusal = {"I can", "'t help"};
                       return sse_body(p.wire, a);
                     }),
                     Outcome::Success, "I can't help", 1, false, "", stream::FinishReason::Refusal};
  // In Messages the refusal's words are not expected as text: the answer is empty there, and only
  // the finish reason tells of the refusal.
  refused.messages_expect = "";
  cases.push_back(std::move(refused));
  // A missing end is a success and not a failure here. The text is kept, and FinishReason::None is
  // the one sign that it may be incomplete.
  cases.push_back({"finish-none", "a stream that ends without a finish reason says so",
                   one([](const Protocol& p) { return unfinished_body(p); }), Outcome::Success, "no end", 1, false, "",
                   stream::FinishReason::None});
  return cases;
}

}  // namespace velkor::llm::testing
