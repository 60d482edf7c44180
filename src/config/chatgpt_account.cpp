/*
 * Signs ChatGPT accounts in and out and keeps one provider segment per account in the
 * configuration file. A login runs through prepare_login, the browser's callback and finish_login,
 * which stores the tokens; sync_models then downloads the catalogue and writes the segment, and
 * logout takes it out again. Credentials live in the LockedStore, segments in the file edited by
 * rewrite_config; where both are needed the store is opened first and stays open during the
 * rewrite. provider_name links the two, and saved_provider carries a segment's settings from a
 * logout to the next sync.
 */
#include "config/chatgpt_account.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "config/chatgpt_fields.hpp"
#include "config/config_rewrite.hpp"
#include "config/config_tree.hpp"
#include "config/toml_records.hpp"
#include "core/toml_json.hpp"
#include "net/http_client.hpp"
#include "utils/uuid.hpp"

namespace velkor::config::chatgpt {

namespace fs = std::filesystem;
using oauth_accounts::Account;
using oauth_accounts::LockedStore;

namespace {

constexpr std::string_view kRegisteredPrefix = "oaiapp_";
constexpr std::string_view kCallbackPath = "/auth/callback";

std::string fail_text(std::string_view text) { return std::string(text); }

// The JSON form of a TOML value kept in the account store is toml_to_json's; and back:
std::optional<toml::table> json_to_table(const Json& json);

// One value that has no TOML form fails the whole conversion. Null is such a value here, because
// dropping it would shift the later elements; json_to_table leaves null keys out instead.
std::optional<toml::array> json_to_array(const Json& json) {
  toml::array out;
  for (const Json& item : json) {
    if (item.is_object()) {
      auto t = json_to_table(item);
      if (!t) return std::nullopt;
      out.push_back(std::move(*t));
    } else if (item.is_array()) {
      auto a = json_to_array(item);
      if (!a) return std::nullopt;
      out.push_back(std::move(*a));
    } else if (item.is_string()) out.push_back(item.get<std::string>());
    else if (item.is_boolean()) out.push_back(item.get<bool>());
    else if (item.is_number_integer()) out.push_back(item.get<std::int64_t>());
    else if (item.is_number_float()) out.push_back(item.get<double>());
    else return std::nullopt;
  }
  return out;
}

// Anything but an object gives nothing. {"a": null, "b": 1} becomes a table with b alone, while an
// unconvertible value at any depth fails the whole table.
std::optional<toml::table> json_to_table(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  toml::table out;
  for (const auto& [key, item] : json.items()) {
    if (item.is_object()) {
      auto t = json_to_table(item);
      if (!t) return std::nullopt;
      out.insert_or_assign(key, std::move(*t));
    } else if (item.is_array()) {
      auto a = json_to_array(item);
      if (!a) return std::nullopt;
      out.insert_or_assign(key, std::move(*a));
    } else if (item.is_string()) out.insert_or_assign(key, item.get<std::string>());
    else if (item.is_boolean()) out.insert_or_assign(key, item.get<bool>());
    else if (item.is_number_integer()) out.insert_or_assign(key, item.get<std::int64_t>());
    else if (item.is_number_float()) out.insert_or_assign(key, item.get<double>());
    else if (!item.is_null()) return std::nullopt;
  }
  return out;
}

// Maps the rewrite's own failure texts to the account operations' texts.
std::string rewrite_failure(const std::string& error, std::string_view write_text) {
  // The match is on the first word of the message, so these prefixes must stay in step with the
  // wording of rewrite_config. Texts returned by the edit callbacks, such as "Invalid provider
  // list", match none of them and pass through unchanged.
  if (error.starts_with("read ")) return "Could not read provider configuration";
  if (error.starts_with("parse ")) return "Invalid provider configuration";
  if (error.starts_with("serialize ")) return "Could not encode providers";
  if (error.starts_with("write ")) return std::string(write_text);
  return error;
}

bool named(const toml::node& element, std::string_view name) { return segment_named(element, name); }

}  // namespace

void to_json(Json& j, const Model& model) { j = ::velkor::records::write_record<chatgpt_fields::kModelRec>(model); }

void to_json(Json& j, const AccountInfo& info) {
  j = ::velkor::records::write_record<chatgpt_fields::kAccountRec>(info);
}

// The name is the prefix plus the first 12 bytes of the id's SHA-256 as 24 hex digits, 39
// characters in all. It depends on the id alone, so sync_models and logout find the same segment
// without storing its name; changing the scheme would orphan segments already written.
std::string provider_name(std::string_view account_id) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(account_id.data(), account_id.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out = "custom-chatgpt-";
  // The zero padding keeps two digits per byte: 0x0a gives "0a", not "a".
  for (std::size_t i = 0; i < 12; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// logged_in only says that an access token is stored, not that it is still current. An account
// that was logged out stays in the store and is reported with false.
AccountInfo info_of(const Account& account) {
  return AccountInfo{.account_id = account.client_id,
                     .provider = provider_name(account.client_id),
                     .label = (account.email.empty() ? std::string("ChatGPT") : account.email) + " \u00B7 " + account.client_id,
                     .logged_in = !account.access_token.empty()};
}

// Entries that are not objects or whose visibility is not "list" are skipped, but a listed entry
// without a usable slug or name fails the whole catalogue. An entry with visibility "hide" and no
// slug is therefore harmless, while the same entry with "list" is an error.
OAuthValue<std::vector<Model>> read_catalogue(const Json& document) {
  if (!document.is_object() || !document.contains("models") || !document["models"].is_array()) {
    return std::unexpected(fail_text("Missing ChatGPT model catalog"));
  }
  std::vector<Model> out;
  for (const Json& entry : document["models"]) {
    if (!entry.is_object()) continue;
    const auto visibility = entry.find("visibility");
    if (visibility == entry.end() || !visibility->is_string() || visibility->get<std::string>() != "list") continue;
    const auto slug = entry.find("slug");
    const auto name = entry.find("display_name");
    if (slug == entry.end() || !slug->is_string() || name == entry.end() || !name->is_string()) {
      return std::unexpected(fail_text("Invalid ChatGPT model entry"));
    }
    if (slug->get<std::string>().empty()) return std::unexpected(fail_text("Empty ChatGPT model slug"));
    out.push_back(Model{slug->get<std::string>(), name->get<std::string>()});
  }
  return out;
}

OAuthValue<std::vector<Model>> models(const AccountService& service, std::string_view access_token) {
  auto client = oauth::http();
  if (!client) return std::unexpected(std::move(client.error()));
  auto document = oauth::get_json(**client, service.api_base + "/models", access_token, service.ca_file);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_catalogue(*document);
}

OAuthValue<oauth::Tokens> refresh(const AccountService& service, std::string_view client_id,
                                  std::string_view refresh_token) {
  return oauth::refresh(oauth_config_for(service, "", std::string(client_id)), client_id, refresh_token);
}

// Every failure, from a missing client to an unsuitable endpoint, is reported as a plain false, so
// logout can carry on with the local sign-out.
bool revoke(const AccountService& service, std::string_view client_id, std::string_view refresh_token) {
  auto client = oauth::http();
  if (!client) return false;
  auto discovery =
      oauth::get_json(**client, service.issuer + "/.well-known/openid-configuration", std::nullopt, service.ca_file);
  if (!discovery || !discovery->is_object()) return false;
  const auto endpoint = discovery->find("revocation_endpoint");
  if (endpoint == discovery->end() || !endpoint->is_string()) return false;
  const std::string url = endpoint->get<std::string>();
  // Only the service's own host, over https (or plain http on loopback, for tests), without credentials
  // in the address, ever receives the refresh token.
  const auto parts = oauth::url_parts(url);
  const auto issuer = oauth::url_parts(service.issuer);
  if (!parts || !issuer || parts->host != issuer->host || parts->has_credentials) return false;
  return oauth::revoke_refresh_token(**client, url, client_id, refresh_token, service.ca_file);
}

OAuthValue<oauth::LoginAttempt> prepare_login(const AccountFiles& files, std::uint16_t port,
                                              const std::optional<std::string>& account_id) {
  auto opened = LockedStore::open(files.config_path, kCredentialFile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The host id is made once and saved before the attempt exists, so later logins reuse the same
  // one.
  if (opened->store().host_id.empty()) {
    opened->store().host_id = "urn:uuid:" + new_uuid_v4();
    if (auto saved = opened->save(); !saved) return std::unexpected(std::move(saved.error()));
  }
  std::optional<std::string> subject;
  // Signing in again to a known account hands its stored subject to the attempt; a new account has
  // no subject to give.
  if (account_id) {
    const Account* account = opened->store().find(*account_id);
    if (account == nullptr) return std::unexpected(fail_text("OAuth account not found"));
    subject = account->subject;
  }
  return oauth::LoginAttempt::create(oauth_config_for(files.service, opened->store().host_id, account_id),
                                     fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath), std::move(subject));
}

OAuthValue<AccountInfo> finish_login(const AccountFiles& files, const oauth::LoginAttempt& attempt,
                                     const oauth::QueryParams& params, const std::atomic<bool>& cancelled) {
  auto grant = attempt.callback(params);
  if (!grant) return std::unexpected(std::move(grant.error()));
  if (grant->client_id.size() < 7 || !grant->client_id.starts_with(kRegisteredPrefix)) {
    return std::unexpected(fail_text("Invalid ChatGPT registration ID"));
  }
  // The exchange uses the network and is finished before the store is opened.
  auto exchanged = attempt.exchange(grant->client_id, grant->code);
  if (!exchanged) return std::unexpected(std::move(exchanged.error()));
  if (!exchanged->identity) return std::unexpected(fail_text("ChatGPT requires a verified identity"));
  if (exchanged->tokens.expires_in < 1) return std::unexpected(fail_text("ChatGPT did not return a token expiry"));

  auto opened = LockedStore::open(files.config_path, kCredentialFile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The last look at the flag before anything is changed: a cancel seen here leaves the store as
  // it was, even though the tokens were already issued.
  if (cancelled.load()) return std::unexpected(fail_text("ChatGPT sign-in cancelled"));
  const Account* existing = opened->store().find(grant->client_id);
  // The same registration id under another subject is refused, so one person's tokens cannot
  // replace another's record.
  if (existing != nullptr && existing->subject != exchanged->identity->sub) {
    return std::unexpected(fail_text("ChatGPT registration identity changed"));
  }
  // The record is built anew, so saved_provider has to be carried over by hand; otherwise the
  // settings kept at the last logout would be lost before sync_models could restore them.
  Account record{.client_id = grant->client_id,
                 .subject = exchanged->identity->sub,
                 .email = exchanged->identity->email.value_or(std::string()),
                 .saved_provider = existing != nullptr ? existing->saved_provider : Json(nullptr)};
  if (auto updated = record.update(std::move(exchanged->tokens), files.where.vault_key, oauth::now_unix()); !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  // Taken after update, so that logged_in reflects the new tokens, and before the record is moved
  // into the store.
  AccountInfo info = info_of(record);
  // From here on the existing pointer may dangle, since it points into this vector. Removing every
  // match first keeps one record per id, and an account signed in again moves to the end of the
  // list.
  std::erase_if(opened->store().accounts, [&](const Account& a) { return a.client_id == record.client_id; });
  opened->store().accounts.push_back(std::move(record));
  if (auto saved = opened->save(); !saved) return std::unexpected(std::move(saved.error()));
  return info;
}

OAuthValue<std::vector<AccountInfo>> accounts(const AccountFiles& files) {
  auto opened = LockedStore::open(files.config_path, kCredentialFile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<AccountInfo> out;
  for (const Account& a : opened->store().accounts) out.push_back(info_of(a));
  return out;
}

OAuthValue<std::vector<Model>> sync_models(const AccountFiles& files, std::string_view account_id) {
  const ProviderOAuth profile = oauth_config_for(files.service, "", std::string(account_id));
  const oauth_accounts::Refresher refresher = [&](std::string_view client_id, std::string_view refresh_token) {
    return refresh(files.service, client_id, refresh_token);
  };
  // The token and the catalogue are fetched before this function opens the store, so the download
  // does not run while it is held.
  auto token = oauth_accounts::fresh_token_with(files.config_path, account_id, profile, refresher, files.where.vault_key,
                                                oauth::now_unix());
  if (!token) return std::unexpected(std::move(token.error()));
  auto catalogue = models(files.service, *token);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));

  auto opened = LockedStore::open(files.config_path, kCredentialFile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Account* account = opened->store().find(account_id);
  // Checked again because the account may have been signed out during the download; without this,
  // the sync would bring back a segment that logout had just removed.
  if (account == nullptr || account->access_token.empty()) {
    return std::unexpected(fail_text("Sign in with ChatGPT to continue"));
  }
  const AccountInfo info = info_of(*account);
  const Json saved = account->saved_provider;

  const RewritePolicy policy{.read_name = "providers.toml", .write_name = "providers.toml"};
  auto written = rewrite_config(files.where, files.config_path, policy, [&](toml::table& root) -> std::expected<bool, std::string> {
    // Runs before the lookups, so they work on the migrated table.
    migrate_legacy(root);
    if (!root.contains("providers")) root.insert("providers", toml::array{});
    auto* providers = root.get_as<toml::array>("providers");
    if (providers == nullptr) return std::unexpected(fail_text("Invalid provider list"));

    // The segment starts from the one in the file, else from the copy saved at logout, else empty.
    // Keys that are not overwritten below keep their values.
    toml::table segment;
    const toml::node* start = nullptr;
    for (const auto& element : *providers) {
      if (named(element, info.provider)) {
        start = &element;
        break;
      }
    }
    if (start != nullptr) {
      if (start->as_table() == nullptr) return std::unexpected(fail_text("Invalid ChatGPT provider"));
      // A copy, because the original element is erased from the array further down.
      segment = *start->as_table();
    } else if (!saved.is_null()) {
      auto restored = json_to_table(saved);
      if (!restored) return std::unexpected(fail_text("Invalid ChatGPT provider"));
      segment = std::move(*restored);
    }
    // These keys are set on every sync, so manual edits to them do not last. The api_key is blank
    // because the segment authenticates through its oauth profile.
    segment.insert_or_assign("name", info.provider);
    segment.insert_or_assign("display_name", info.label);
    segment.insert_or_assign("provider_type", "custom");
    segment.insert_or_assign("api_key", "");
    segment.insert_or_assign("base_url", files.service.api_base);
    segment.insert_or_assign("oauth", oauth_to_toml(profile));

    // The new list follows the catalogue's order. With models a and b in the file and b and c in
    // the catalogue, b keeps its entry, c gets a fresh one and a is dropped.
    toml::array next;
    // Points into the segment, so the "models" key may be replaced only after the loop has
    // finished.
    const toml::array* existing = segment.get_as<toml::array>("models");
    for (const Model& model : *catalogue) {
      const toml::node* kept = nullptr;
      if (existing != nullptr) {
        for (const auto& entry : *existing) {
          if (entry_with_id(entry, model.slug)) {
            kept = &entry;
            break;
          }
        }
      }
      if (kept == nullptr) {
        toml::table fresh;
        toml_records::set<&ModelEntry::id>(fresh, model.slug);
        toml_records::set<&ModelEntry::transport>(fresh, TransportKind::Responses);
        toml_records::set<&ModelEntry::responses>(fresh, response_options());
        next.push_back(std::move(fresh));
      } else if (const auto* table = kept->as_table()) {
        toml::table copy = *table;
        // Only missing keys are filled in, so a transport or response setting already chosen for
        // the model survives the sync.
        if (!copy.contains(toml_records::key<&ModelEntry::transport>())) {
          toml_records::set<&ModelEntry::transport>(copy, TransportKind::Responses);
        }
        if (!copy.contains(toml_records::key<&ModelEntry::responses>())) {
          toml_records::set<&ModelEntry::responses>(copy, response_options());
        }
        next.push_back(std::move(copy));
      } else {
        next.push_back(*kept);
      }
    }
    segment.insert_or_assign("models", std::move(next));
    // Walks backwards so that an erase does not shift elements still to be visited, and removes
    // duplicates of the segment as well. The start pointer is not valid after this. With an empty
    // array the body never runs.
    for (std::size_t i = providers->size(); i-- > 0;) {
      if (named((*providers)[i], info.provider)) providers->erase(providers->begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The rebuilt segment goes to the end of the list, whatever its earlier position.
    providers->push_back(std::move(segment));
    return true;
  });
  if (!written) return std::unexpected(rewrite_failure(written.error(), "Could not save ChatGPT models"));
  return std::move(*catalogue);
}

// The result tells whether the service revoked the token, not whether the sign-out worked: the
// local part goes ahead either way, and its failures come back as errors.
OAuthValue<bool> logout(const AccountFiles& files, std::string_view account_id) {
  auto opened = LockedStore::open(files.config_path, kCredentialFile);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Account* account = opened->store().find(account_id);
  if (account == nullptr) return std::unexpected(fail_text("OAuth account not found"));
  // Stays true when there is no refresh token to send.
  bool revoked = true;
  if (auto token = oauth_accounts::reveal(account->refresh_token, files.where.vault_key); token && !token->empty()) {
    revoked = revoke(files.service, account_id, *token);
  }
  // The tokens are cleared only after the refresh token was read for the revocation. The record
  // itself stays, with its subject for the identity check at the next login and its place for the
  // saved segment.
  account->access_token.clear();
  account->refresh_token.clear();
  account->id_token.clear();
  account->expires_at = 0;
  // Saved before the configuration is touched, so a failed rewrite still leaves the account signed
  // out on disk.
  if (auto saved = opened->save(); !saved) return std::unexpected(std::move(saved.error()));

  const std::string provider = provider_name(account_id);
  std::optional<Json> segment_copy;
  std::error_code ec;
  if (fs::exists(files.config_path, ec)) {
    const RewritePolicy policy{.read_name = "providers.toml", .write_name = "providers.toml"};
    auto written = rewrite_config(files.where, files.config_path, policy, [&](toml::table& root) -> std::expected<bool, std::string> {
      migrate_legacy(root);
      if (auto* providers = root.get_as<toml::array>("providers")) {
        for (const auto& element : *providers) {
          if (named(element, provider)) {
            // Copied before the erase below destroys the element. Only the first match is kept,
            // though all matches are removed.
            segment_copy = toml_to_json(element);
            break;
          }
        }
        for (std::size_t i = providers->size(); i-- > 0;) {
          if (named((*providers)[i], provider)) providers->erase(providers->begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      for (const char* section : {"agent_models", "capabilities"}) {
        auto* table = root.get_as<toml::table>(section);
        if (table == nullptr) continue;
        // Keys are collected first and erased afterwards, since erasing inside the loop would
        // invalidate its iterator.
        std::vector<std::string> doomed;
        for (const auto& [key, value] : *table) {
          const auto* text = value.as_string();
          if (text == nullptr || text->get() != provider) continue;
          std::string name(key.str());
          // Dropping a provider binding must also drop the model bound with it. A key
          // "vision_provider" that holds this provider dooms "vision_provider" and then "vision";
          // a key without the suffix dooms only itself.
          while (name.ends_with("_provider")) {
            doomed.push_back(name);
            name.resize(name.size() - std::string_view("_provider").size());
          }
          doomed.push_back(name);
        }
        for (const std::string& key : doomed) table->erase(key);
      }
      // Here the key is the model and the value its provider, so removing the key alone is enough.
      if (auto* last = root.get_as<toml::table>("last_model")) {
        std::vector<std::string> doomed;
        for (const auto& [key, value] : *last) {
          if (const auto* text = value.as_string(); text != nullptr && text->get() == provider) doomed.emplace_back(key.str());
        }
        for (const std::string& key : doomed) last->erase(key);
      }
      return true;
    });
    if (!written) return std::unexpected(rewrite_failure(written.error(), "Could not remove signed-out models"));
  }
  // Reached only when the rewrite succeeded or there was no file. If no segment was found, an
  // earlier saved copy stays, so logging out twice does not lose the settings.
  if (segment_copy) {
    if (Account* again = opened->store().find(account_id)) again->saved_provider = std::move(*segment_copy);
  }
  if (auto saved = opened->save(); !saved) return std::unexpected(std::move(saved.error()));
  return revoked;
}

}  // namespace velkor::config::chatgpt
