#pragma once
// The messages of the relay's two WebSockets: tasks and their answers on the task channel, and the
// TunnelFrame of the tunnel, as both ends read and write them. Readers are strict (one JSON object, no key
// twice, every field a string).

#include <optional>
#include <string>
#include <string_view>

namespace velkor::relay {

// A task from a remote caller ({"type":"task","task_id":...,"content":...}).
struct TaskMsg {
  std::string task_id;
  std::string content;
  bool operator==(const TaskMsg&) const = default;
};
std::optional<TaskMsg> parse_server_msg(std::string_view text);
// {"type":"result","task_id":...,"content":...} and {"type":"error","task_id":...,"message":...}, compact.
std::string device_result(std::string_view task_id, std::string_view content);
std::string device_error(std::string_view task_id, std::string_view message);
// A task message as the relay sends it.
std::string server_task(std::string_view task_id, std::string_view content);

// The device's answer to a task: a result's content, or an error's message.
struct DeviceAnswer {
  std::string task_id;
  bool ok = true;
  std::string text;
  bool operator==(const DeviceAnswer&) const = default;
};
std::optional<DeviceAnswer> parse_device_msg(std::string_view text);

struct TunnelFrame {
  enum class Type { Open, Ready, Error, Data, Close };
  Type type = Type::Open;
  std::string tunnel_id;
  // Error: the message; Data: the base64 text as received.
  std::string payload;
  bool operator==(const TunnelFrame&) const = default;
};
// A data frame in the compact form both ends write is read without the JSON reader (a download is almost
// all data frames); the result is the reader's for every text.
std::optional<TunnelFrame> parse_tunnel_frame(std::string_view text);
// That compact form seen where it lies: {"type":"data","tunnel_id":"<id>","data":"<data>"} with an id and
// data of printable ASCII without quotes or backslashes (so the JSON reader would read the same two
// strings); nothing for any other text, which parse_tunnel_frame reads.
struct CompactData {
  std::string_view tunnel_id;
  std::string_view data;  // base64 as sent, not checked yet
};
std::optional<CompactData> compact_data_frame(std::string_view text);
// The bytes of a data frame in that compact form, decoded where they lie in one pass (base64's alphabet is
// plain JSON text, so data that decodes is the string the JSON reader reads); nothing for any other text
// and for data that does not decode, which parse_tunnel_frame reads (and finds escapes in, or refuses).
struct CompactBytes {
  std::string_view tunnel_id;
  std::string bytes;
};
std::optional<CompactBytes> decode_compact_data(std::string_view text);
// Compact, keys in the order type, tunnel_id, then message or data (`payload` is written as it stands, so
// a data frame's payload must already be base64).
std::string render_tunnel_frame(const TunnelFrame& frame);
// A data frame carrying `bytes`, encoded.
std::string data_frame(std::string_view tunnel_id, std::string_view bytes);

}  // namespace velkor::relay
