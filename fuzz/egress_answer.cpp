// A server's answer head as the egress proxy passes it on to the browser: any bytes give a head or an
// error, never a crash, and the head passed on reads back as an answer with the same status and the same
// framing (so the browser finds the answer's end where the proxy does on a kept connection), with none of
// the server's hop-by-hop headers, and closing the browser's connection exactly when the proxy says so.

#include <string>

#include "fuzz_check.hpp"
#include "net/egress_proxy.hpp"
#include "net/http_framing.hpp"
#include "utils/ascii.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  if (size == 0) return 0;
  const bool close_browser = (data[0] & 1) != 0;
  const bool head_request = (data[0] & 2) != 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  net::HttpFramer framer(net::HttpFramer::Side::Response, 65536, std::nullopt);
  if (head_request) framer.expect_no_body();
  const auto taken = framer.feed(bytes);
  if (!taken || !framer.head_done()) return 0;
  const net::HttpHead& got = framer.head();
  const std::string out = net::answer_head(got, close_browser);
  net::HttpFramer again(net::HttpFramer::Side::Response, 1 << 20, std::nullopt);
  if (head_request) again.expect_no_body();
  const auto read = again.feed(out);
  FUZZ_CHECK(read && again.head_done() && *read == out.size(), "the head passed on does not read back whole");
  const net::HttpHead& back = again.head();
  FUZZ_CHECK(back.status == got.status, "another status");
  FUZZ_CHECK(back.chunked == got.chunked && back.content_length == got.content_length, "another framing");
  FUZZ_CHECK(again.done() == framer.done(), "a body where there was none, or none where there was one");
  const std::string* connection = back.field("Connection");
  FUZZ_CHECK(close_browser == (connection != nullptr), "a Connection line the proxy did not write, or none");
  FUZZ_CHECK(!connection || *connection == "close", "a Connection line other than close");
  for (const auto& [name, value] : back.fields) {
    const std::string lowered = ascii::lower(name);
    FUZZ_CHECK(lowered == "connection" || !net::hop_by_hop_header(lowered), "a hop-by-hop header passed on");
  }
  return 0;
}
