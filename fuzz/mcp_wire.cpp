// What an MCP server writes on its standard output: the line splitter cut at every place the input
// chooses, and each line classified. Lines never exceed the cap, every byte is accounted for, an answer's
// id is the one its text carries, and every error text is valid UTF-8 (it reaches logs and the model).

#include "fuzz_check.hpp"
#include "mcp/wire.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  const std::size_t chunk = 1 + fuzz::take_choice(input) % 64;
  // Half the inputs split with the client's own cap (32 MiB), so whole long or deeply nested lines reach
  // the reader; the other half with a small one, so the overflow path is taken too.
  const unsigned char cap_choice = fuzz::take_choice(input);
  const std::size_t cap = cap_choice & 0x80 ? std::size_t{32} << 20 : 16 + cap_choice % 512;

  mcp::LineSplitter splitter(cap);
  std::size_t seen = 0;
  std::size_t newlines = 0;
  auto on_line = [&](std::string_view line) {
    FUZZ_CHECK(line.size() <= cap, "a line longer than the cap was handed on");
    FUZZ_CHECK(line.find('\n') == std::string_view::npos, "a line holds a line feed");
    seen += line.size();
    const auto message = mcp::read_wire_message(line);
    if (const auto* response = std::get_if<mcp::WireResponse>(&message)) {
      FUZZ_CHECK(response->message.is_object(), "a response that is not an object");
      FUZZ_CHECK(response->message["id"].get<std::int64_t>() == response->id, "the id differs from the message's");
      FUZZ_CHECK(response->error.has_value() == response->message.contains("error"), "error member misread");
    } else if (const auto* invalid = std::get_if<mcp::WireInvalid>(&message)) {
      FUZZ_CHECK(is_valid_utf8(invalid->text), "an error text is not UTF-8");
    } else if (const auto* request = std::get_if<mcp::WireRequest>(&message)) {
      FUZZ_CHECK(!request->id.is_null(), "a request without an id");
      (void)mcp::result_line(request->id, Json::object());
    }
  };
  std::size_t dropped = 0;
  auto on_overflow = [&](std::size_t n, bool) {
    FUZZ_CHECK(n > cap, "an overflow of a line within the cap");
    dropped += n;
  };
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const auto piece = input.substr(at, chunk);
    for (const char c : piece) newlines += c == '\n';
    splitter.feed(piece, on_line, on_overflow);
  }
  // A carriage return before a line feed is taken off the line.
  std::size_t crlf = 0;
  for (std::size_t i = 1; i < input.size(); ++i) crlf += input[i] == '\n' && input[i - 1] == '\r';
  const std::size_t pending = splitter.held() + splitter.skipping();
  FUZZ_CHECK(seen + dropped + newlines + pending + crlf >= input.size(), "bytes went missing");
  FUZZ_CHECK(seen + dropped + newlines + pending <= input.size(), "bytes appeared from nowhere");
  return 0;
}
