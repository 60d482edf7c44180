// The preview scheme's reading of a request path and the names and links the local-file commands take from
// pages: nothing crashes, a path decodes to no more bytes than it had, an address made for a path decodes
// back to it, the overlay goes in once with the page around it unchanged, and a cleaned name is a bare name.

#include <string>

#include "fuzz_check.hpp"
#include "src/commands/dropped_files.hpp"
#include "src/commands/external.hpp"
#include "src/preview_overlay.hpp"
#include "src/preview_protocol.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::shell;
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned char choice = velkor::fuzz::take_choice(input);
  switch (choice % 5) {
    case 0: {
      const std::string decoded = preview::percent_decode(input);
      FUZZ_CHECK(decoded.size() <= input.size(), "decoding made the path longer");
      FUZZ_CHECK(!preview::content_type_for(input).empty(), "no content type");
      break;
    }
    case 1: {
      const std::string path = "/" + std::string(input);
      const std::string address = preview::preview_address("tok", path);
      const std::string prefix = "preview://localhost/tok/";
      FUZZ_CHECK(address.starts_with(prefix), "the address lost its token");
      FUZZ_CHECK(preview::percent_decode(std::string_view(address).substr(prefix.size())) == path,
                 "the address does not decode back to its path");
      break;
    }
    case 2: {
      const std::string page = preview::inject_annotation_overlay(input);
      const std::string_view script = preview::annotation_overlay_script();
      FUZZ_CHECK(page.size() == input.size() + script.size(), "the page changed besides the overlay");
      const auto at = page.find(script);
      FUZZ_CHECK(at != std::string::npos, "no overlay");
      FUZZ_CHECK(page.substr(0, at) + page.substr(at + script.size()) == input, "the page around the overlay changed");
      break;
    }
    case 3: {
      const std::string name = dropped_files::sanitize_name(input);
      FUZZ_CHECK(!name.empty(), "an empty name");
      FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos, "a cleaned name keeps a folder");
      FUZZ_CHECK(name.front() != '.', "a cleaned name starts with a full stop");
      break;
    }
    default: {
      if (external::is_allowed_external_url(input)) {
        const std::string_view trimmed = velkor::trim_white_space(input);
        FUZZ_CHECK(trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("HTTP://") ||
                       trimmed.starts_with("HTTPS://"),
                   "a link without a web scheme passed");
      }
      static const preview::PreviewGrants grants("/nonexistent-home", [] { return std::string("tok"); });
      const auto answer = preview::serve(grants, input);
      FUZZ_CHECK(answer.status == 400 || answer.status == 403, "a request without a grant was served");
      break;
    }
  }
  return 0;
}
