/*
 * Reads three text members from a JSON file, giving up with an empty view as soon as the file, its
 * text or its top-level object is not there.
 */
#include "mobile/relay_view.hpp"

#include <system_error>

#include "core/bounded_json.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace velkor::mobile {

std::filesystem::path relay_config_path() { return velkor::config_dir() / "relay_client.json"; }

RelayView load_relay_view(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  auto text = read_text_file(path);
  if (!text) return {};
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return {};
  auto member = [&](const char* key) {
    auto it = doc->find(key);
    // An absent or non-string member, such as a number, reads as empty without losing the others.
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return RelayView{.url = member("url"), .public_url = member("public_url"), .device_id = member("device_id")};
}

}  // namespace velkor::mobile
