// What the two ends of the relay send each other: task messages and their answers, tunnel frames (with their
// base64) and the proxy's address forms. A frame that is read is written as text that reads back equal, the
// scan of a compact data frame (and its one pass with the decoder) reads what the JSON reader reads; nothing
// read crashes.

#include "fuzz_check.hpp"
#include "relay/connection.hpp"
#include "relay_wire/frames.hpp"
#include "session/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::relay;
  const auto text = velkor::fuzz::as_text(data, size);
  if (auto task = parse_server_msg(text)) {
    FUZZ_CHECK(!device_result(task->task_id, task->content).empty(), "an answer cannot be written");
    FUZZ_CHECK(parse_server_msg(server_task(task->task_id, task->content)) == task, "a written task reads back different");
  }
  if (auto answer = parse_device_msg(text)) {
    const auto written = answer->ok ? device_result(answer->task_id, answer->text) : device_error(answer->task_id, answer->text);
    FUZZ_CHECK(parse_device_msg(written) == answer, "a written answer reads back different");
  }
  // A space in front takes the JSON reader's way: both ways read the same frame.
  FUZZ_CHECK(parse_tunnel_frame(text) == parse_tunnel_frame(" " + std::string(text)), "the scan and the reader differ");
  if (auto frame = parse_tunnel_frame(text)) {
    auto again = parse_tunnel_frame(render_tunnel_frame(*frame));
    FUZZ_CHECK(again.has_value(), "a written tunnel frame does not read back");
    FUZZ_CHECK(*again == *frame, "a written tunnel frame reads back different");
    if (frame->type == TunnelFrame::Type::Data) {
      if (auto bytes = velkor::session::decode_base64(frame->payload)) {
        auto written = parse_tunnel_frame(data_frame(frame->tunnel_id, *bytes));
        FUZZ_CHECK(written && written->payload == frame->payload, "canonical base64 does not round-trip");
      }
    }
  }
  // The data frame's one pass reads the bytes the reader and the decoder give.
  if (auto fused = decode_compact_data(text)) {
    auto frame = parse_tunnel_frame(text);
    FUZZ_CHECK(frame && frame->type == TunnelFrame::Type::Data && frame->tunnel_id == fused->tunnel_id,
               "the one pass reads a frame the reader does not");
    auto bytes = velkor::session::decode_base64(frame->payload);
    FUZZ_CHECK(bytes && *bytes == fused->bytes, "the one pass decodes other bytes");
  }
  (void)parse_proxy_addr(text);
  (void)parse_ws_url(text);
  return 0;
}
