#pragma once
// WebSocket frames as a server writes and reads them once the handshake is done (no extensions are ever
// negotiated). An outgoing frame's head is made apart from its payload, so one payload can be written to
// many peers without a copy per peer. A client's frames are read by ClientFrameReader, which keeps what the
// server has to answer (a ping, the close) and either skips the data (a phone's, holding none of it) or
// joins it into whole messages within a limit (a relayed device's).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::net {

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The head of one final, unmasked frame (a server's) carrying `payload_size` bytes: 2, 4 or 10 bytes, the
// length in its shortest form.
struct FrameHead {
  std::array<std::uint8_t, 10> bytes{};
  std::uint8_t size = 0;
};
FrameHead frame_head(WsOpcode opcode, std::uint64_t payload_size);

// The payload of a close frame carrying `code`.
std::string close_payload(std::uint16_t code);

// Whether a peer may send `code` in a close frame: the codes defined for use on the wire and the
// application ranges.
bool valid_close_code(std::uint16_t code);

// The Sec-WebSocket-Accept answer to a client's Sec-WebSocket-Key; nothing when the key is not the base64 of
// 16 bytes, as the protocol has it.
std::optional<std::string> websocket_accept(std::string_view client_key);

// A client's frame the server acts on.
struct ClientControl {
  enum class Kind { Ping, Close };
  Kind kind = Kind::Ping;
  std::string payload;                // a ping's, echoed by the pong (at most 125 bytes)
  std::optional<std::uint16_t> code;  // a close's code, when it gives one
};

// Why a client's stream is not WebSocket as the protocol has it.
enum class FrameError {
  Unmasked,                // a client frame without a mask
  ReservedBits,            // RSV bits, which only an extension may set
  UnknownOpcode,
  ControlTooLong,          // a control frame over 125 bytes
  FragmentedControl,       // a control frame without FIN
  UnexpectedContinuation,  // a continuation with no message begun
  UnfinishedMessage,       // a new message while a fragmented one is open
  LongLength,              // a length not in its shortest form, or above 2^63
  BadClose,                // a close payload of one byte or with a code a peer may not send
  MessageTooLong,          // a data message over the reader's limit
};

// A client's data message, its fragments joined.
struct ClientMessage {
  bool text = true;
  std::string payload;
};
std::string_view to_string(FrameError error);

class ClientFrameReader {
 public:
  ClientFrameReader() = default;
  // A reader that can keep data messages of at most `message_limit` bytes (see feed's second form).
  explicit ClientFrameReader(std::size_t message_limit) : message_limit_(message_limit) {}

  // Reads the next bytes of the stream, however it is split, and appends each ping or close it completes
  // to `out`; data is skipped. After a close, what follows is ignored (a peer sends nothing after its
  // close). An error ends the stream: every later call answers it again.
  std::expected<void, FrameError> feed(std::span<const char> bytes, std::vector<ClientControl>& out);
  // The same, each data message it completes appended to `messages`; one longer than the reader's limit is
  // MessageTooLong as soon as its length is known.
  std::expected<void, FrameError> feed(std::span<const char> bytes, std::vector<ClientControl>& out,
                                       std::vector<ClientMessage>& messages);
  bool closed() const { return closed_; }

 private:
  std::expected<void, FrameError> feed_into(std::span<const char> bytes, std::vector<ClientControl>& out,
                                            std::vector<ClientMessage>* messages);
  std::expected<void, FrameError> take_head(bool keeping);
  void finish_control(std::vector<ClientControl>& out);

  std::array<std::uint8_t, 14> head_{};
  std::size_t head_size_ = 0;     // bytes of head_ read
  bool in_payload_ = false;
  WsOpcode opcode_ = WsOpcode::Text;
  std::uint64_t left_ = 0;        // payload bytes still to come
  std::array<std::uint8_t, 4> mask_{};
  std::string control_;           // a control frame's payload, unmasked as it comes
  bool in_message_ = false;       // a fragmented data message is open
  bool closed_ = false;
  std::optional<FrameError> error_;
  std::size_t message_limit_ = 0;
  bool frame_fin_ = false;        // the frame being read ends its message
  bool message_text_ = true;      // the kept message's kind, from its first frame
  std::uint64_t mask_offset_ = 0; // where in its payload the frame being read is
  std::string message_;           // the kept message so far
};

}  // namespace velkor::net
