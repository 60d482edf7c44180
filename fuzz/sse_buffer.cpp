// The event-stream reader: the events do not depend on where the network cut the bytes. The input is read
// whole and again in two pieces at a cut point taken from its first byte; both give the same events, the
// same outcome, and the events hold no line ending in a name and no CR in the data. The same holds under a
// line cap small enough for fuzzing inputs to cross (taken from the second byte): a line over the cap fails
// the read however it arrived.

#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "llm/transports/sse.hpp"

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  Events events;
  bool ok = true;
};

Outcome read(std::initializer_list<std::string_view> pieces, std::size_t cap = velkor::llm::sse::kMaxLineBytes) {
  Outcome out;
  velkor::llm::sse::EventReader reader(cap);
  const velkor::llm::sse::EventHandler collect = [&](std::string_view name, std::string_view data) -> velkor::Status {
    out.events.emplace_back(name, data);
    return {};
  };
  for (const std::string_view piece : pieces) {
    if (!reader.feed(piece, collect)) {
      out.ok = false;
      return out;
    }
  }
  out.ok = static_cast<bool>(reader.finish(collect));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned char choice = velkor::fuzz::take_choice(input);
  const std::size_t cap = 1 + velkor::fuzz::take_choice(input) % 64;
  const std::size_t cut = input.empty() ? 0 : choice % (input.size() + 1);

  const Outcome whole = read({input});
  for (const auto& [name, text] : whole.events) {
    FUZZ_CHECK(name.find_first_of("\r\n") == std::string::npos, "an event name holds a line ending");
    FUZZ_CHECK(text.find('\r') == std::string::npos, "event data holds a CR");
  }
  const Outcome pieces = read({input.substr(0, cut), input.substr(cut)});
  // Inputs of fuzzing size stay far below the default line cap.
  FUZZ_CHECK(whole.ok && pieces.ok, "a stream below the line cap was refused");
  FUZZ_CHECK(pieces.events == whole.events, "the events depend on the cut point");

  const Outcome capped = read({input}, cap);
  const Outcome capped_pieces = read({input.substr(0, cut), input.substr(cut)}, cap);
  FUZZ_CHECK(capped.ok == capped_pieces.ok, "the line cap depends on the cut point");
  FUZZ_CHECK(capped.events == capped_pieces.events, "the events under a line cap depend on the cut point");
  if (capped.ok) FUZZ_CHECK(capped.events == whole.events, "a line cap changed the events of a stream it let through");
  return 0;
}
