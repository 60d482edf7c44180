// What a device sends the relay: its WebSocket frames joined into messages within the limit however the
// bytes are cut, each message read as a tunnel frame or a task's answer, and the phone server's answers it
// carries, framed to find where each ends.

#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "net/http_framing.hpp"
#include "net/ws_frames.hpp"
#include "relay_wire/frames.hpp"

namespace relay_device_stream_fuzz {

struct Outcome {
  std::vector<velkor::net::ClientControl> controls;
  std::vector<velkor::net::ClientMessage> messages;
  std::optional<velkor::net::FrameError> error;
};

Outcome read(std::string_view stream, std::size_t piece) {
  velkor::net::ClientFrameReader reader(4096);
  Outcome out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto part = stream.substr(at, piece);
    auto fed = reader.feed(std::span<const char>(part.data(), part.size()), out.controls, out.messages);
    if (!fed) {
      out.error = fed.error();
      break;
    }
  }
  return out;
}

}  // namespace relay_device_stream_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  auto input = fuzz::as_text(data, size);
  const std::size_t piece = 1 + fuzz::take_choice(input) % 16;
  const auto whole = relay_device_stream_fuzz::read(input, std::max<std::size_t>(input.size(), 1));
  const auto cut = relay_device_stream_fuzz::read(input, piece);
  FUZZ_CHECK(whole.error == cut.error, "the outcome depends on how the stream is cut");
  FUZZ_CHECK(whole.messages.size() == cut.messages.size(), "the messages depend on how the stream is cut");
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    FUZZ_CHECK(whole.messages[i].payload == cut.messages[i].payload && whole.messages[i].text == cut.messages[i].text,
               "a message read differently");
    FUZZ_CHECK(whole.messages[i].payload.size() <= 4096, "a message over the limit");
    const auto& text = whole.messages[i].payload;
    (void)relay::parse_device_msg(text);
    (void)relay::parse_tunnel_frame(text);
  }
  // The raw input as what a phone server answers through the tunnel.
  net::HttpFramer answer(net::HttpFramer::Side::Response, 4096, std::nullopt);
  std::string held;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    held += input.substr(at, piece);
    auto taken = answer.feed(held);
    if (!taken) break;
    held.erase(0, *taken);
    if (answer.done()) {
      FUZZ_CHECK(answer.head_done(), "an answer done without its head");
      answer.reset();
    }
  }
  (void)answer.end_of_stream();
  return 0;
}
