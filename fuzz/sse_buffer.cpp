// The SSE line buffer: the lines do not depend on where the network cut the bytes. The input is fed whole
// and again in pieces at cut points taken from its first bytes; both give the same lines and leave the
// same bytes pending.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "llm/transports/chat_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::llm::chat::SseByteBuffer;
  std::string_view input = velkor::fuzz::as_text(data, size);
  std::vector<std::size_t> cuts;
  for (int i = 0; i < 4; ++i) cuts.push_back(velkor::fuzz::take_choice(input));
  for (auto& cut : cuts) cut = input.empty() ? 0 : cut % (input.size() + 1);
  std::sort(cuts.begin(), cuts.end());

  SseByteBuffer whole;
  const std::vector<std::string> expected = whole.feed(input);
  for (const auto& line : expected) FUZZ_CHECK(line.find('\n') == std::string::npos, "a line holds a line feed");

  SseByteBuffer pieces;
  std::vector<std::string> got;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    for (auto& line : pieces.feed(input.substr(from, cut - from))) got.push_back(std::move(line));
    from = cut;
  }
  for (auto& line : pieces.feed(input.substr(from))) got.push_back(std::move(line));
  FUZZ_CHECK(got == expected, "the lines depend on the cut points");
  FUZZ_CHECK(pieces.pending() == whole.pending(), "the pending bytes depend on the cut points");
  return 0;
}
