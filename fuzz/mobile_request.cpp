// What a phone sends the server before any route runs: the Origin header, the query string, the offered
// WebSocket sub-protocols, and the path of a plugin file with the Host header its policy names and a cache's
// If-None-Match. The input's first byte picks the reader.

#include <algorithm>

#include "fuzz_check.hpp"
#include "mobile/cors.hpp"
#include "mobile/files.hpp"
#include "mobile/http.hpp"
#include "mobile/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::mobile;
  if (size == 0) return 0;
  const std::string text(velkor::fuzz::as_text(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0: {
      const CorsInputs inputs{.relay_public_url = "https://relay.example", .relay_url = "wss://r.example:9",
                              .server_port = 18772, .allow_dev_origins = true};
      for (const auto& [name, value] : cors_headers(text, inputs)) {
        for (char c : value) {
          FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\t', "a control byte reached a header");
        }
        (void)name;
      }
      (void)origin_host_of(text);
      (void)split_origin(text);
      break;
    }
    case 1: {
      Request r;
      r.query = text;
      (void)read_auth_query(r);
      break;
    }
    case 2: {
      auto chosen = choose_subprotocol(text);
      FUZZ_CHECK(!chosen || chosen->rfind("auth.", 0) == 0, "a sub-protocol without the auth. prefix was chosen");
      break;
    }
    default: {
      FileServing files;
      files.apps_root = "/nonexistent-velkor-fuzz-apps";
      Request r;
      r.method = "GET";
      r.path = "/plugins/" + text;
      const auto answer = serve_plugin(files, r);
      FUZZ_CHECK(answer.status == 400 || answer.status == 404, "a plugin file outside the apps folder was served");
      // The same text as the Host header: it may name an origin in the policy, never add a directive to it.
      const std::string policy = plugin_csp(text);
      const auto count = [](const std::string& s, char c) { return std::count(s.begin(), s.end(), c); };
      const std::string plain(kPluginCsp);
      FUZZ_CHECK(count(policy, ';') == count(plain, ';') && count(policy, ',') == count(plain, ','),
                 "the Host header added a directive to the plugin policy");
      FUZZ_CHECK(policy.rfind("sandbox allow-scripts;", 0) == 0, "the plugin policy lost its sandbox");
      // The same text as a cache's If-None-Match: only "*" or a list naming the tag matches it.
      const std::string tag = content_tag(text);
      FUZZ_CHECK(tag_matches(text + "," + tag, tag) && tag_matches("W/" + tag, tag), "a named tag did not match");
      FUZZ_CHECK(!tag_matches(text, tag) || text.find('*') != std::string::npos || text.find(tag.substr(1, tag.size() - 2)) != std::string::npos,
                 "a list that does not name the tag matched it");
      break;
    }
  }
  return 0;
}
