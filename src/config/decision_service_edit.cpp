/*
 * Validates and saves the connection settings of the two decision services. save_dravik and
 * save_sovel check the page's values and collect them in a DecisionTableUpdate, where an unset
 * field means "leave as stored". update_decision_table merges that into the service's section
 * under the configuration lock, seals keys, writes the file and reads it back for the status it
 * returns. clear_decision_key takes the same route with an empty key.
 */
#include "config/decision_service_edit.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "config/config_rewrite.hpp"
#include "config/config_tree.hpp"
#include "config/decision_service_file.hpp"
#include "config/toml_records.hpp"
#include "core/texts.hpp"
#include "utils/ascii.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"
#include "vault/vault.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

namespace {

// Both ends are allowed: 100 and 120000 ms pass, 99 and 120001 are refused.
constexpr std::uint64_t kMinTimeoutMs = 100;
constexpr std::uint64_t kMaxTimeoutMs = 120000;
// Zero is accepted and means no retry; the largest accepted value is 10.
constexpr std::uint32_t kMaxRetries = 10;
// Compared with char_count, not with the byte length, so a name in a multi-byte script is not cut
// short by its encoding.
constexpr std::size_t kMaxModelChars = 128;

std::string_view table_key(DecisionTable table) { return table == DecisionTable::Dravik ? "dravik" : "sovel"; }

// Loads the section from the file again and reduces it to its status, which tells whether a key is
// set but does not contain it.
std::expected<DravikConfigStatus, std::string> load_status(DecisionTable table, const fs::path& file,
                                                          const fs::path& vault_key) {
  if (table == DecisionTable::Dravik) {
    auto loaded = load_dravik(file, vault_key);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return loaded->status();
  }
  auto loaded = load_sovel(file, vault_key);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return loaded->status();
}

// Whether `text` is an address of some other scheme that the URL parser did not take, such as
// "localhost:8000" (scheme "localhost"): the user gets the scheme rule's explanation, not "invalid". An
// http(s) address the parser refused stays refused as invalid, since no client could reach it; so does a
// "scheme://" one, whose authority the parser found broken.
bool names_another_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  // The colon must come after at least one character, which also makes reading text[0] valid for
  // an empty text.
  if (colon == 0 || colon == std::string_view::npos || !ascii::is_alpha(text[0])) return false;
  const std::string_view scheme = text.substr(0, colon);
  const bool scheme_chars = std::ranges::all_of(
      scheme, [](char c) { return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.'; });
  const std::string lowered = ascii::lower(scheme);
  const std::string_view rest = text.substr(colon + 1);
  // For "localhost:8000" the scheme is "localhost" and the rest "8000", so the answer is true.
  // "localhost:" has an empty rest and gives false.
  return scheme_chars && lowered != "http" && lowered != "https" && !rest.empty() && !rest.starts_with("//");
}

}  // namespace

BaseUrlCheck check_decision_base_url(std::string_view text) {
  BaseUrlCheck check;
  // Surrounding space and trailing slashes go first, so a path ending in "/v1//" is stored as
  // "/v1". A text of slashes alone becomes empty and is not given to the parser.
  std::string_view trimmed = trim_white_space(text);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  check.normalised = std::string(trimmed);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || check.normalised.empty() ||
      curl_url_set(url.get(), CURLUPART_URL, check.normalised.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    if (names_another_scheme(check.normalised)) check.verdict = BaseUrlVerdict::InsecureScheme;
    return check;
  }
  // libcurl allocates the returned text, so it is copied and then released with curl_free. A part
  // that cannot be read becomes empty, which matches no accepted scheme or host.
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  const std::string scheme = ascii::lower(part(CURLUPART_SCHEME));
  const std::string host = ascii::lower(part(CURLUPART_HOST));
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  check.verdict = scheme == "https" || (scheme == "http" && loopback) ? BaseUrlVerdict::Accepted
                                                                      : BaseUrlVerdict::InsecureScheme;
  return check;
}

std::expected<DravikConfigStatus, std::string> update_decision_table(DecisionTable table, const ConfigLocation& where,
                                                                     const fs::path& config_file,
                                                                     const DecisionTableUpdate& update) {
  {
    // Both locks are held from the read to the write, so an edit made under them cannot slip in
    // between and be overwritten. The enclosing block releases them before the status is loaded.
    const ProviderConfigGuard guard = lock_provider_config(where);
    // Another copy of the program in this home may rewrite the same file.
    const SharedFileLock copies = SharedFileLock::acquire_or_log(config_file);
    // A bare file name has no parent path and needs no folder.
    if (config_file.has_parent_path()) {
      if (auto made = create_data_dirs(config_file.parent_path()); !made) {
        return std::unexpected(render(TextCode::ConfigFolderNotMade, {made.error().detail()}));
      }
    }
    std::string text;
    std::error_code ec;
    // symlink_status does not follow links, so a link with a missing target counts as existing.
    // Reading it then fails with an error, and the link is not taken for an absent file.
    if (fs::exists(fs::symlink_status(config_file, ec))) {
      // A file that exists but cannot be read is not taken for an empty one: that would lose the rest.
      auto read = read_text_file(config_file);
      if (!read) return std::unexpected(render(TextCode::ProvidersFileUnread, {read.error().detail()}));
      text = std::move(*read);
    }
    toml::table root;
    // A missing or blank file skips the parser and starts from an empty tree.
    if (!trim_white_space(text).empty()) {
      auto parsed = parse_config_text(text);
      if (!parsed) return std::unexpected(render(TextCode::ProvidersFileUnparsed, {parse_failure_text(parsed.error())}));
      root = std::move(*parsed);
    }
    const std::string_view key = table_key(table);
    if (!root.contains(key)) root.insert(key, toml::table{});
    toml::table* section = root.get_as<toml::table>(key);
    // Reached when the key exists with another type, such as `dravik = 1`; the user's value is
    // reported rather than overwritten.
    if (section == nullptr) return std::unexpected(render(TextCode::DecisionSectionNotTable, {key}));

    using S = DecisionServiceConfig;
    // Only fields that are set are written, and an empty string counts as set. clear_decision_key
    // depends on that difference to erase a key.
    if (update.api_key) toml_records::set<&S::api_key>(*section, *update.api_key);
    if (update.base_url) toml_records::set<&S::base_url>(*section, *update.base_url);
    if (update.model) toml_records::set<&S::model>(*section, *update.model);
    if (update.enabled) toml_records::set<&S::enabled>(*section, *update.enabled);
    if (update.timeout_ms) toml_records::set<&S::timeout_ms>(*section, *update.timeout_ms);
    if (update.max_retries) toml_records::set<&S::max_retries>(*section, *update.max_retries);
    if (update.fallback_to_primary_model) {
      toml_records::set<&S::fallback_to_primary_model>(*section, *update.fallback_to_primary_model);
    }
    // Removed on every write of the dravik section, whichever fields the update carries.
    if (table == DecisionTable::Dravik) section->erase("confidence_floor");

    // Works on the whole tree, not only on this section, and must come before the encoding for its
    // changes to reach the file.
    encrypt_plaintext_provider_keys(root, where.vault_key);
    if (table == DecisionTable::Sovel) {
      // The sovel key rests sealed like every other key; a key that cannot be sealed stays as it is in a
      // file that is owner-only either way.
      if (const auto* api_key = section->get_as<std::string>("api_key");
          api_key != nullptr && !api_key->get().empty() && !api_key->get().starts_with(vault::kSecretPrefix)) {
        if (auto sealed = vault::encrypt_secret(api_key->get(), where.vault_key)) {
          // This replaces the node that `api_key` points to, so the pointer must not be used
          // afterwards.
          section->insert_or_assign("api_key", *sealed);
        }
      }
    }
    // The text is complete before the file is touched, so a tree that cannot be encoded leaves the
    // old file as it was.
    auto encoded = encode_config_tree_checked(root);
    if (!encoded) return std::unexpected(render(TextCode::ProvidersFileNotSerialized, {encoded.error().detail()}));
    if (auto written = write_provider_config(config_file, *encoded); !written) {
      return std::unexpected(render(TextCode::ProvidersFileNotWritten, {written.error().detail()}));
    }
    where.note_edit();
  }
  // Reads back what was stored instead of echoing the request. An error from here comes after the
  // file has been written.
  return load_status(table, config_file, where.vault_key);
}

std::expected<DravikConfigStatus, std::string> save_dravik(const ConfigLocation& where, const fs::path& config_file,
                                                           const DravikSave& save) {
  // The normalised text is what gets saved below, so the address checked and the address stored
  // are the same.
  const BaseUrlCheck base = check_decision_base_url(save.base_url);
  if (base.verdict == BaseUrlVerdict::Unparsable) return std::unexpected(render(TextCode::DravikUrlInvalid));
  if (base.verdict == BaseUrlVerdict::InsecureScheme) {
    return std::unexpected(render(TextCode::DravikUrlNotHttps));
  }
  const std::string model(trim_white_space(save.model));
  if (model.empty() || char_count(model) > kMaxModelChars) {
    return std::unexpected(render(TextCode::DravikModelNameInvalid));
  }
  if (save.timeout_ms < kMinTimeoutMs || save.timeout_ms > kMaxTimeoutMs) {
    return std::unexpected(render(TextCode::DravikTimeoutOutOfRange));
  }
  if (save.max_retries > kMaxRetries) return std::unexpected(render(TextCode::DravikRetriesTooMany));

  DecisionTableUpdate update;
  // A blank key means "keep the stored one", so update.api_key stays unset. That is accepted only
  // if the file already holds a key, since this save also switches the service on.
  if (save.api_key && !trim_white_space(*save.api_key).empty()) {
    update.api_key = std::string(trim_white_space(*save.api_key));
  } else {
    auto stored = load_dravik(config_file, where.vault_key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (trim_white_space(stored->api_key).empty()) return std::unexpected(render(TextCode::DravikKeyMissing));
  }
  update.base_url = base.normalised;
  update.model = model;
  // Saving these settings turns the service on; clear_decision_key is the route here that turns it
  // off.
  update.enabled = true;
  update.timeout_ms = save.timeout_ms;
  update.max_retries = save.max_retries;
  update.fallback_to_primary_model = save.fallback_to_primary_model;
  return update_decision_table(DecisionTable::Dravik, where, config_file, update);
}

std::expected<DravikConfigStatus, std::string> save_sovel(const ConfigLocation& where, const fs::path& config_file,
                                                          const SovelSave& save) {
  const BaseUrlCheck base = check_decision_base_url(save.base_url);
  // Tested before the verdict so that an empty field is reported as missing rather than invalid.
  if (base.normalised.empty()) return std::unexpected(render(TextCode::SovelUrlMissing));
  if (base.verdict == BaseUrlVerdict::Unparsable) return std::unexpected(render(TextCode::SovelUrlInvalid));
  if (base.verdict == BaseUrlVerdict::InsecureScheme) {
    return std::unexpected(render(TextCode::SovelUrlNotHttps));
  }
  // A timeout or retry count that was not sent falls back to the default, 10000 ms and 2 retries,
  // and the fallback is written to the file like a chosen value.
  const std::uint64_t timeout = save.timeout_ms.value_or(kDecisionDefaultTimeoutMs);
  if (timeout < kMinTimeoutMs || timeout > kMaxTimeoutMs) {
    return std::unexpected(render(TextCode::SovelTimeoutOutOfRange));
  }
  const std::uint32_t retries = save.max_retries.value_or(kDecisionDefaultMaxRetries);
  if (retries > kMaxRetries) return std::unexpected(render(TextCode::SovelRetriesTooMany));

  DecisionTableUpdate update;
  // Unlike dravik, no key is required: decision_backend picks sovel by its switch and address
  // alone. A blank key leaves the stored one in place.
  if (save.api_key && !trim_white_space(*save.api_key).empty()) {
    update.api_key = std::string(trim_white_space(*save.api_key));
  }
  update.base_url = base.normalised;
  update.model = save.model;
  update.enabled = save.enabled;
  update.timeout_ms = timeout;
  update.max_retries = retries;
  update.fallback_to_primary_model = save.fallback_to_primary_model;
  return update_decision_table(DecisionTable::Sovel, where, config_file, update);
}

std::expected<void, std::string> clear_decision_key(DecisionTable table, const ConfigLocation& where,
                                                    const fs::path& config_file) {
  DecisionTableUpdate update;
  // Set to an empty string on purpose; left unset, the update would keep the stored key.
  update.api_key = std::string();
  // Dravik cannot be chosen without a key, so it is switched off as well. Sovel keeps its switch
  // because it can work without one.
  if (table == DecisionTable::Dravik) update.enabled = false;
  auto done = update_decision_table(table, where, config_file, update);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace velkor::config
