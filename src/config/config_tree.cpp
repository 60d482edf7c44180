#include "config/config_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "config/chatgpt_profile.hpp"
#include "config/toml_records.hpp"
#include "core/toml_json.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"

namespace velkor::config {

[[nodiscard]] Result<toml::table> parse_config_text(std::string_view text) {
  // toml++ itself overflows the stack on keys of many thousand parts: such text is not handed to it.
  if (!toml_text_nesting_within(text, 2 * kMaxTomlNesting)) {
    return fail(VelkorError::config(fmt::format(
        "parse config failed: tables nest more than {} levels deep, more than the {} the file can be written back with",
        2 * kMaxTomlNesting, kMaxTomlNesting)));
  }
  try {
    toml::table root = toml::parse(text);
    if (const std::size_t depth = toml_nesting(root); depth > kMaxTomlNesting) {
      return fail(VelkorError::config(fmt::format(
          "parse config failed: tables nest {} levels deep, more than the {} the file can be written back with",
          depth, kMaxTomlNesting)));
    }
    return root;
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail(VelkorError::config(
        fmt::format("parse config failed: {} at line {} column {}", e.description(), at.line, at.column)));
  }
}

Result<toml::table> read_config_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(text.error());
  return parse_config_text(*text);
}

namespace {

bool bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// TOML basic strings take JSON's escapes; DEL, which JSON leaves bare, must be escaped in TOML. Text that
// is not UTF-8 cannot be a TOML key: the writer throws, and the checked encoder reports it.
std::string quoted_key(std::string_view key) {
  const std::string json = Json(std::string(key)).dump();
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '\x7f') out += "\\u007F";
    else out.push_back(c);
  }
  return out;
}

bool has_quoted_key(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      if (!bare_key(key.str()) || has_quoted_key(value)) return true;
    }
  } else if (const auto* array = node.as_array()) {
    for (const auto& element : *array) {
      if (has_quoted_key(element)) return true;
    }
  }
  return false;
}

// Gives every key that needs quotes a bare stand-in "<prefix><n>Z", remembering the key as n.
void stand_in_keys(toml::node& node, std::string_view prefix, std::vector<std::string>& keys) {
  if (auto* array = node.as_array()) {
    for (auto& element : *array) stand_in_keys(element, prefix, keys);
    return;
  }
  auto* table = node.as_table();
  if (table == nullptr) return;
  toml::table renamed;
  renamed.is_inline(table->is_inline());
  for (auto& [key, value] : *table) {
    stand_in_keys(value, prefix, keys);
    std::string name(key.str());
    if (!bare_key(name)) {
      keys.push_back(std::move(name));
      name = fmt::format("{}{}Z", prefix, keys.size() - 1);
    }
    renamed.insert(std::move(name), std::move(value));
  }
  *table = std::move(renamed);
}

std::string format_tree(const toml::table& root) {
  std::ostringstream out;
  // Basic strings only: literal and multi-line forms cannot hold every text, and one form is easier to
  // diff between saves. toml++ keeps a table's keys sorted, so a rewritten table lists them alphabetically;
  // readers match table keys by name, and only inline-array records (whose item order is kept) are
  // positional, so the order of keys within a table carries no meaning.
  out << toml::toml_formatter{root, toml::format_flags::indentation | toml::format_flags::allow_unicode_strings};
  out << '\n';
  return std::move(out).str();
}

std::string json_form(const toml::table& root) {
  std::ostringstream out;
  out << toml::json_formatter{root};
  return std::move(out).str();
}

}  // namespace

std::string encode_config_tree(const toml::table& root) {
  std::string plain = format_tree(root);
  if (!has_quoted_key(root)) return plain;
  // toml++'s writer prints a key holding a quote, a tab, a line break or a non-ASCII letter bare, which no
  // reader accepts. Such keys are written as bare stand-ins, then swapped for their quoted form; the
  // stand-in prefix is one that occurs nowhere in the plain text, so only stand-ins are swapped.
  std::string prefix = "velkorkey";
  for (int n = 0; plain.find(prefix) != std::string::npos; ++n) prefix = fmt::format("velkorkey{}x", n);
  toml::table copy = root;
  std::vector<std::string> keys;
  stand_in_keys(copy, prefix, keys);
  const std::string text = format_tree(copy);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(prefix, from)) != std::string::npos;) {
    out.append(text, from, at - from);
    std::size_t digits = at + prefix.size();
    std::size_t index = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      index = index * 10 + static_cast<std::size_t>(text[digits] - '0');
      ++digits;
    }
    if (digits < text.size() && text[digits] == 'Z' && index < keys.size()) {
      out += quoted_key(keys[index]);
      from = digits + 1;
    } else {
      out.append(text, at, prefix.size());
      from = at + prefix.size();
    }
  }
  out.append(text, from);
  return out;
}

Result<std::string> encode_config_tree_checked(const toml::table& root) {
  std::string text;
  try {
    text = encode_config_tree(root);
  } catch (const std::exception& e) {
    return fail(VelkorError::config(fmt::format("encode config failed: {}", e.what())));
  }
  auto again = parse_config_text(text);
  if (!again) return fail(VelkorError::config("encode config failed: the text does not read back (" + again.error().to_string() + ")"));
  // Compared in JSON form: a NaN value equals itself there, unlike in toml++'s own comparison.
  try {
    if (json_form(*again) != json_form(root)) {
      return fail(VelkorError::config("encode config failed: the text reads back as a different tree"));
    }
  } catch (const std::exception& e) {
    return fail(VelkorError::config(fmt::format("encode config failed: {}", e.what())));
  }
  return text;
}

void normalize_custom_provider_types(toml::table& root) {
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return;
  for (auto& element : *providers) {
    auto* segment = element.as_table();
    if (segment == nullptr) continue;
    auto* type = segment->get_as<std::string>("provider_type");
    if (type != nullptr && type->get().starts_with("custom-")) *type = "custom";
  }
}

toml::table response_options_to_toml(const ResponseOptions& options) {
  return toml_records::to_toml<model_fields::kResponseOptionsRec>(options);
}

toml::table oauth_to_toml(const ProviderOAuth& oauth) { return toml_records::to_toml<model_fields::kProviderOAuthRec>(oauth); }

void migrate_legacy(toml::table& root) {
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return;
  for (auto& element : *providers) {
    auto* segment = element.as_table();
    if (segment == nullptr) continue;
    const auto* oauth = segment->get_as<toml::table>("oauth");
    if (oauth == nullptr) continue;
    const auto* account = oauth->get_as<std::string>("chatgpt_account");
    if (account == nullptr) continue;
    const std::string account_ref = account->get();
    segment->insert_or_assign("oauth", oauth_to_toml(chatgpt::oauth_config("", account_ref)));
    auto* models = segment->get_as<toml::array>("models");
    if (models == nullptr) continue;
    for (auto& m : *models) {
      auto* model = m.as_table();
      if (model == nullptr) continue;
      if (!model->contains("transport")) model->insert("transport", "responses");
      if (!model->contains("responses")) model->insert("responses", response_options_to_toml(chatgpt::response_options()));
    }
  }
}

bool oauth_entry(const toml::node& segment) {
  toml::table doc;
  toml::array providers;
  providers.push_back(segment);
  doc.insert("providers", std::move(providers));
  migrate_legacy(doc);
  const auto* first = doc["providers"][0].as_table();
  if (first == nullptr) return false;
  const auto* oauth = first->get_as<toml::table>("oauth");
  if (oauth == nullptr) return false;
  if (const auto* ref = oauth->get_as<std::string>("account_ref"); ref != nullptr && !ref->get().empty()) return true;
  const auto* token = oauth->get_as<std::string>("access_token");
  return token != nullptr && !token->get().empty();
}

}  // namespace velkor::config
