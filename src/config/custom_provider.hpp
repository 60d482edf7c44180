#pragma once
// Custom provider segments of the model configuration file: providers whose name the user chooses
// ("custom-xxx"), whose address the user enters and whose kind is `custom` or `anthropic`. Creating,
// updating and removing them, the cleaning of their extra request headers and their OAuth table. The
// segment named `custom` (what the first-run screen writes) is one of them like any other.
//
// Keys, codes and tokens never travel in clear: an address over plain http:// is accepted for this
// machine (a local relay or model server) or for a segment that carries neither a key nor an OAuth sign-in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_loader.hpp"

namespace velkor::config {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// Header name to value, in byte order of the names.
using HeaderMap = std::map<std::string, std::string>;

// The OAuth settings the settings page sends with a custom provider.
struct OauthSettings {
  std::string authorize_url;
  std::string token_url;
  std::string client_id;
  std::string scopes;
  bool use_pkce = true;
  std::optional<std::uint16_t> redirect_port;
};

extern const std::string_view kOauthIncompleteText;

// Names trimmed of white space, pairs with a blank name skipped, a later pair of a name replacing an earlier
// one; values as sent. A name that is not an HTTP token, or a value holding CR, LF or NUL (which would
// split or cut the request), refuses the whole list, naming the header.
[[nodiscard]] std::expected<HeaderMap, std::string> sanitize_extra_headers(const HeaderPairs& pairs);

// What the pages are shown of a header that carries a credential (Authorization, Proxy-Authorization,
// Cookie, or a name such as X-Api-Key that names a secret): the stored value never leaves the program.
// An update that sends this value back keeps the stored one.
inline constexpr std::string_view kMaskedHeaderValue = "********";
bool credential_header(std::string_view name);
// The headers with each credential's value masked.
HeaderMap shown_headers(const HeaderMap& headers);

// Whether a request that carries a credential may go to `url`: anything but plain http://, or plain
// http:// to this machine (localhost, 127.0.0.0/8, ::1).
bool credential_transport_allowed(std::string_view url);
// The refusal of a base address that fails credential_transport_allowed while the segment has a key or
// a sign-in.
std::string clear_text_address_text(std::string_view url);

// Blank authorize address, token address and client id: the settings ask for no OAuth table.
bool oauth_dto_is_clear(const OauthSettings& settings);
// Clear settings pass; otherwise all three are required and both endpoints must be http:// or https://
// addresses, plain http:// only to this machine.
[[nodiscard]] std::expected<void, std::string> validate_oauth_config(const OauthSettings& settings);

// A custom provider as the settings page sends it.
struct CustomProviderFields {
  std::string name;
  std::string display_name;
  std::string provider_type;
  std::string base_url;
  std::string api_key;
  HeaderPairs headers;
  std::optional<OauthSettings> oauth;
  // The built-in custom provider's placeholder address, refused as a base address (any ASCII case).
  std::string placeholder_base_url;
};

// The edits write through rewrite_config under the configuration's write lock. Messages are the settings
// page's ("自定义模型不存在，请先创建", "已存在同名自定义模型: …", …).
// Create makes the file's folder when missing and adds one segment; no other segment or reference changes.
[[nodiscard]] std::expected<void, std::string> create_custom_provider_segment(const ConfigLocation& where,
                                                                            const std::filesystem::path& path,
                                                                            const CustomProviderFields& fields);
// Edits the first segment of the name; a blank display name or key leaves the stored one.
[[nodiscard]] std::expected<void, std::string> update_custom_provider_segment(const ConfigLocation& where,
                                                                            const std::filesystem::path& path,
                                                                            const CustomProviderFields& fields);
// Removes every segment of the name (of any kind); false, without writing, when there was none or the file
// could not be read.
[[nodiscard]] std::expected<bool, std::string> remove_provider_segment(const ConfigLocation& where,
                                                                      const std::filesystem::path& path,
                                                                      std::string_view name);

}  // namespace velkor::config
