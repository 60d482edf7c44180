// What a phone sends on its live stream, read as WebSocket client frames: however the bytes are cut into
// reads the reader answers the same, keeps only bounded pings and one close, and stays failed once failed.

#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "net/ws_frames.hpp"

namespace {

// What one pass over a stream produced: the controls in the order the reader was handed the bytes,
// and no error when every part was accepted.
struct Outcome {
  std::vector<velkor::net::ClientControl> controls;
  std::optional<velkor::net::FrameError> error;
};

// Cuts the stream into parts of piece bytes, the last one shorter where needed: 10 bytes with a
// piece of 4 go in as 4, 4 and 2. piece must be at least 1, since with 0 the loop would never
// advance.
Outcome read(std::string_view stream, std::size_t piece) {
  velkor::net::ClientFrameReader reader;
  Outcome out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto part = stream.substr(at, piece);
    auto fed = reader.feed(std::span<const char>(part.data(), part.size()), out.controls);
    if (!fed) {
      out.error = fed.error();
      auto again = reader.feed(std::span<const char>(part.data(), part.size()), out.controls);
      FUZZ_CHECK(!again && again.error() == *out.error, "a failed reader read on");
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::net::ClientControl;
  auto input = velkor::fuzz::as_text(data, size);
  // From 1 to 16 bytes: a choice of 37 gives 1 + 5 = 6.
  const std::size_t piece = 1 + velkor::fuzz::take_choice(input) % 16;
  // The floor of 1 is for an empty input, whose size would otherwise be passed as a piece of 0.
  const auto whole = read(input, std::max<std::size_t>(input.size(), 1));
  const auto pieces = read(input, piece);
  FUZZ_CHECK(whole.error == pieces.error, "the outcome depends on how the stream is cut");
  // The loop below indexes both lists with the same i, so their sizes have to agree first.
  FUZZ_CHECK(whole.controls.size() == pieces.controls.size(), "the frames depend on how the stream is cut");
  std::size_t closes = 0;
  for (std::size_t i = 0; i < whole.controls.size(); ++i) {
    const auto& a = whole.controls[i];
    const auto& b = pieces.controls[i];
    FUZZ_CHECK(a.kind == b.kind && a.payload == b.payload && a.code == b.code, "a frame read differently");
    FUZZ_CHECK(a.payload.size() <= 125, "a ping over 125 bytes");
    if (a.kind == ClientControl::Kind::Close) {
      ++closes;
      FUZZ_CHECK(!a.code || velkor::net::valid_close_code(*a.code), "a close code a peer may not send");
    }
  }
  // closes == 0 is tested before back(), which must not be called on an empty list.
  FUZZ_CHECK(closes <= 1 && (closes == 0 || whole.controls.back().kind == ClientControl::Kind::Close),
             "something read after the close");
  return 0;
}
