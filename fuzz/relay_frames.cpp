// What the relay sends: task messages, tunnel frames (with their base64) and the proxy's address forms. A
// frame that is read is written as text that reads back equal; nothing read crashes.

#include "fuzz_check.hpp"
#include "relay/connection.hpp"
#include "relay/frames.hpp"
#include "session/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::relay;
  const auto text = velkor::fuzz::as_text(data, size);
  if (auto task = parse_server_msg(text)) {
    FUZZ_CHECK(!device_result(task->task_id, task->content).empty(), "an answer cannot be written");
  }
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
  (void)parse_proxy_addr(text);
  (void)parse_ws_url(text);
  return 0;
}
