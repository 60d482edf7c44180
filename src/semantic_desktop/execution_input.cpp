#include "semantic_desktop/execution_input.hpp"

#include <optional>
#include <string_view>

#include "desktop_automation/record_readers.hpp"
#include "semantic_desktop/arguments.hpp"
#include "semantic_desktop/scope.hpp"
#include "utils/utf8.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;

// The part of a "uie:" id before the last colon of its remainder, when that colon is not the remainder's
// first character: the element's address without the per-read suffix.
std::optional<std::string_view> id_stem(std::string_view id) {
  constexpr std::string_view kPrefix = "uie:";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kPrefix.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return rest.substr(0, colon);
}

}  // namespace

std::expected<da::ExecutionInput, std::string> execution_input(const Json& arguments) {
  da::ExecutionInput input;
  auto mode = delivery_mode(arguments);
  if (!mode) return std::unexpected(mode.error());
  input.delivery_mode = *mode;
  if (const Json* checked = member(arguments, "checked")) {
    if (!checked->is_boolean()) return std::unexpected(std::string(kCheckedInvalid));
    input.checked = checked->get<bool>();
  }
  if (const Json* direction = member(arguments, "direction")) {
    auto read = da::read_direction_argument(*direction);
    if (!read) return std::unexpected(read.error());
    input.direction = *read;
  }
  if (const Json* amount = member(arguments, "amount")) {
    auto read = da::read_amount_argument(*amount);
    if (!read) return std::unexpected(read.error());
    input.amount = *read;
  }
  if (const Json* value = member(arguments, "value"); value && !value->is_null()) {
    if (!value->is_string()) return std::unexpected(std::string(kValueNotText));
    const auto& text = value->get_ref<const std::string&>();
    if (char_count(text) > kMaxInputValueChars) return std::unexpected(std::string(kValueTooLong));
    if (text.find('\0') != std::string::npos) return std::unexpected(std::string(kValueHasNul));
    input.value = text;
  }
  return input;
}

da::ExecutionGrant grant_for(const da::Observation& observation) { return da::interactive_grant(observation.app.id); }

bool same_public_semantics(const da::UiNode& a, const da::UiNode& b) {
  if (a.automation_id) {
    if (a.automation_id != b.automation_id) return false;
  } else {
    if (b.automation_id) return false;
    const auto stem_a = id_stem(a.id), stem_b = id_stem(b.id);
    if (stem_a && stem_b && *stem_a != *stem_b) return false;
  }
  return a.role == b.role && a.accessible_name == b.accessible_name && a.value_protected == b.value_protected;
}

bool target_is_unique(const da::Observation& observation, const da::UiNode& node) {
  std::size_t matches = 0;
  for (const da::UiNode& candidate : observation.nodes) {
    if (same_public_semantics(candidate, node) && ++matches > 1) return false;
  }
  return matches == 1;
}

}  // namespace velkor::semantic_desktop
