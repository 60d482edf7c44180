#include "config/capability_bindings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <cstdint>
#include <optional>
#include <vector>

#include "config/config_rewrite.hpp"
#include "config/config_tree.hpp"
#include "core/texts.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kBindingKinds = {"stt", "tts", "voice", "vision", "image_generation",
                                                           "video_generation", "web_search_source"};

std::optional<std::int64_t> whole_integer(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars reads a leading minus itself but no plus: "+-5" must not pass as -5.
  const std::string_view unsigned_part = digits.starts_with('-') ? digits.substr(1) : digits;
  if (unsigned_part.empty() || text.starts_with("+-")) return std::nullopt;
  if (!std::ranges::all_of(unsigned_part, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::expected<toml::table*, std::string> capabilities_table(toml::table& root) {
  if (!root.contains("capabilities")) root.insert("capabilities", toml::table{});
  auto* caps = root.get_as<toml::table>("capabilities");
  if (caps == nullptr) return std::unexpected(std::string("Cannot create [capabilities] table"));
  return caps;
}

// rewrite_config words the file's own failures for the model writers; the capability page has its own.
std::string reworded(std::string message) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kWords = {
      std::pair{std::string_view("read config.toml failed: "), std::string_view("Failed to read config.toml: ")},
      std::pair{std::string_view("serialize config.toml failed: "), std::string_view("Failed to serialize config: ")},
      std::pair{std::string_view("write config.toml failed: "), std::string_view("Failed to write config.toml: ")}};
  for (const auto& [from, to] : kWords) {
    if (message.starts_with(from)) return std::string(to) + message.substr(from.size());
  }
  return message;
}

std::expected<void, std::string> edit_capabilities(const ConfigLocation& where, const fs::path& path,
                                                   const std::function<void(toml::table&)>& edit) {
  auto done = rewrite_config(where, path, RewritePolicy{}, [&](toml::table& root) -> std::expected<bool, std::string> {
    auto caps = capabilities_table(root);
    if (!caps) return std::unexpected(caps.error());
    edit(**caps);
    return true;
  });
  if (!done) return std::unexpected(reworded(std::move(done.error())));
  return {};
}

}  // namespace

bool capability_kind_known(std::string_view kind) { return std::ranges::find(kBindingKinds, kind) != kBindingKinds.end(); }

std::expected<void, std::string> set_capability_value(const ConfigLocation& where, const fs::path& path,
                                                      std::string_view key, std::string_view value) {
  // The configuration's reader types some of these keys (the bindings are texts, the chat agent's step
  // bound an unsigned 32-bit number) and refuses the whole file when one holds another form: every model,
  // provider and binding would stop loading. A value is stored in the first form that reader takes (the
  // integer when the text is one, else the text), or refused with the file left as it was.
  std::vector<toml::table> forms;
  if (auto whole = whole_integer(value)) forms.emplace_back().insert_or_assign(key, *whole);
  forms.emplace_back().insert_or_assign(key, std::string(value));
  std::optional<std::string> objection;
  for (const toml::table& form : forms) {
    if (auto read = records::read_capabilities(form, "capabilities"); !read) {
      if (!objection) objection = std::move(read.error());
      continue;
    }
    return edit_capabilities(where, path, [&](toml::table& caps) {
      form.get(key)->visit([&](const auto& v) { caps.insert_or_assign(key, v); });
    });
  }
  return std::unexpected(render(TextCode::SettingsCapabilityValueRefused, {key, value, *objection}));
}

std::expected<void, std::string> set_capability_in_config_toml(const ConfigLocation& where, const fs::path& path,
                                                               std::string_view kind, std::string_view model,
                                                               std::string_view provider) {
  return edit_capabilities(where, path, [&](toml::table& caps) {
    caps.insert_or_assign(kind, std::string(model));
    const std::string provider_key = fmt::format("{}_provider", kind);
    if (provider.empty()) {
      caps.erase(provider_key);
    } else {
      caps.insert_or_assign(provider_key, std::string(provider));
    }
  });
}

}  // namespace velkor::config
