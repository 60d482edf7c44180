#pragma once
// A loopback model server speaking the three streaming wire protocols (chat completions, responses,
// messages) from scripted replies. An answer is written once, protocol-neutral (MockAnswer), and rendered
// into each protocol's event stream or whole JSON body; a reply (MockReply) then says how that body goes
// out: status, cut into network pieces at awkward places, paused, stalled or dropped midway. Every request
// is recorded (headers in arrival order, body) for checks of what a client sent.
//
//   MockModelServer server;
//   MockAnswer answer;
//   answer.text = {"Hel", "lo"};
//   server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(answer)).every(7));
//   ... client with base URL server.base_url() ...

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace velkor::testing {

enum class WireProtocol { ChatCompletions, Responses, Messages };

struct MockToolCall {
  std::string id;  // empty: the id is never sent
  std::string name;
  std::vector<std::string> argument_pieces;  // joined they are the arguments' JSON text
};

struct MockUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t cached_tokens = 0;
};

// One answer, each list in the pieces it streams in.
struct MockAnswer {
  std::vector<std::string> reasoning;
  std::vector<std::string> text;
  // A typed refusal, after the text: chat's delta.refusal, the responses protocol's refusal part; the
  // messages protocol has no refusal text and says stop_reason "refusal" instead.
  std::vector<std::string> refusal;
  std::vector<MockToolCall> tool_calls;
  std::optional<MockUsage> usage;
  std::string finish_reason = "stop";  // chat-completions form; mapped for the other protocols
  std::optional<std::string> error;    // an error event after the content
  std::string model = "mock-model";
};

std::string chat_completions_sse(const MockAnswer& answer);  // ends with "data: [DONE]"
std::string responses_sse(const MockAnswer& answer);
std::string messages_sse(const MockAnswer& answer);
std::string sse_body(WireProtocol protocol, const MockAnswer& answer);
// Non-streamed answers.
std::string chat_completions_json(const MockAnswer& answer);
std::string messages_json(const MockAnswer& answer);

struct MockReply {
  int status = 200;
  HeaderList headers;  // a Content-Type is added when none is given
  std::string body;
  bool event_stream = true;  // the added Content-Type: text/event-stream, else application/json
  // The body goes out in pieces cut at these offsets (ascending), else every `piece_bytes` bytes, else whole.
  std::vector<std::size_t> cuts;
  std::size_t piece_bytes = 0;
  std::chrono::milliseconds pause_between{0};
  std::chrono::milliseconds head_delay{0};  // silence before the response head
  bool drop_before_head = false;            // close the connection without answering
  std::optional<std::size_t> stall_at;      // stop sending at this body offset for `stall_for`
  std::chrono::milliseconds stall_for{0};
  std::optional<std::size_t> drop_at;  // close the connection once this many body bytes went out
  // Called before each piece is written (index from 0), e.g. to advance a fake clock.
  std::function<void(std::size_t piece)> before_piece;

  static MockReply sse(std::string body);
  static MockReply json(int status, std::string body);
  MockReply every(std::size_t bytes) &&;
  MockReply cut_at(std::vector<std::size_t> offsets) &&;
};

// A reply written when its request comes, from what that request carries (an id or a token a tool gave in
// the turn before, say), as a model reads the conversation it is sent.
using MockReplyMaker = std::function<MockReply(const ReceivedRequest& request)>;

class MockModelServer {
 public:
  MockModelServer();
  ~MockModelServer();
  MockModelServer(const MockModelServer&) = delete;
  MockModelServer& operator=(const MockModelServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1": chat completions and responses below it, messages at /v1/messages.
  std::string base_url() const;
  std::string root_url() const;

  // Replies are used once each, in order; when a protocol's queue is empty its fallback answers, else
  // 500 "mock: no scripted reply".
  void push(WireProtocol protocol, MockReply reply);
  // Queued like a reply; made when its request arrives.
  void push_made(WireProtocol protocol, MockReplyMaker make);
  void set_fallback(WireProtocol protocol, MockReply reply);

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  // Whether requests() keeps the bodies (see HttpServer::keep_bodies).
  void keep_request_bodies(bool keep);
  std::size_t connections_accepted() const;
  // Waits until `n` requests reached a protocol route, at most `bound`; false when they did not.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
