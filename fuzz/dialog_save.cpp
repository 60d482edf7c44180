// The save chooser's request as a page sends it: a bridge message whose arguments the window shell reads
// with the same function before any chooser opens (or, when the input is not a whole message, the input as
// those arguments). Whatever the bytes: a refusal with a message, or a request whose title and filters keep
// to their bounds, whose proposed name holds no folder and which splits the proposed path without losing a
// byte of its name.

#include <string>

#include "fuzz_check.hpp"
#include "src/window/bridge.hpp"
#include "src/window/file_dialog.hpp"
#include "utils/json.hpp"

namespace {

void check_save_request(const velkor::Json& args) {
  using namespace velkor::shell::window;
  const auto request = parse_save_dialog_request(args);
  if (!request) {
    FUZZ_CHECK(!request.error().to_string().empty(), "a refusal without a message");
    return;
  }
  FUZZ_CHECK(request->title.size() <= 256, "a title past its bound");
  FUZZ_CHECK(request->filters.size() <= 32, "more filters than allowed");
  for (const FileFilter& filter : request->filters) {
    for (const std::string& e : filter.extensions) {
      FUZZ_CHECK(!e.empty() && e.find_first_of("*?[]/.") == std::string::npos, "an extension that widens the pattern");
    }
  }
  FUZZ_CHECK(request->name.find('/') == std::string::npos, "a proposed name holding a folder");
  const auto path = args.find("defaultPath");
  if (path == args.end() || !path->is_string()) {
    FUZZ_CHECK(request->folder.empty() && request->name.empty(), "a folder or name from no path");
    return;
  }
  const std::string& proposed = path->get_ref<const std::string&>();
  const auto cut = proposed.find_last_of('/');
  FUZZ_CHECK(request->name == (cut == std::string::npos ? proposed : proposed.substr(cut + 1)),
             "the proposed name is not what follows the path's last /");
  FUZZ_CHECK(proposed.starts_with(request->folder) && (cut != std::string::npos || request->folder.empty()),
             "the folder is not where the proposed path starts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::shell::window;
  const std::string_view input = velkor::fuzz::as_text(data, size);
  if (auto call = parse_bridge_message(input)) {
    check_save_request(call->args);
    return 0;
  }
  const std::string wrapped = R"({"token":"t","cmd":"dialog_save","args":)" + std::string(input) + "}";
  if (auto call = parse_bridge_message(wrapped)) check_save_request(call->args);
  return 0;
}
