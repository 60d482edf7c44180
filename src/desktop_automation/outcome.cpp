/*
 * Turns a dispatch state and a message into error text that later code can recognise and parse
 * back. Encoding puts a fixed prefix before the record's compact JSON; decoding wants that prefix
 * at the very start and then a readable record. Text that fails either test counts as an ordinary
 * message.
 */
#include "desktop_automation/outcome.hpp"

#include "desktop_automation/record_json.hpp"
#include "desktop_automation/record_readers.hpp"

namespace velkor::desktop_automation {
namespace {

// Sent gives Unverifiable, not Confirmed, because a dispatch alone does not show what the
// application did.
ActionEffect effect_of(DispatchState state) {
  switch (state) {
    case DispatchState::NotSent: return ActionEffect::Refused;
    case DispatchState::Partial: return ActionEffect::Partial;
    case DispatchState::Sent:
    case DispatchState::Unknown: return ActionEffect::Unverifiable;
  }
  return ActionEffect::Unverifiable;
}

}  // namespace

std::string DesktopActionError::text() const { return std::string(kDesktopActionPrefix) + write_compact(*this); }

// Leaves retry_allowed empty, so the JSON has no such member; refused() writes it as false.
std::string DesktopActionError::encode(DispatchState state, std::string_view message) {
  return DesktopActionError{state, effect_of(state), std::string(message), std::nullopt}.text();
}

std::string DesktopActionError::refused(std::string_view message) {
  return DesktopActionError{DispatchState::NotSent, ActionEffect::Refused, std::string(message), false}.text();
}

std::optional<DesktopActionError> DesktopActionError::decode(std::string_view text) {
  if (!text.starts_with(kDesktopActionPrefix)) return std::nullopt;
  auto read = read_desktop_action_error(text.substr(kDesktopActionPrefix.size()));
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string encode_unless_carried(std::string_view text, DispatchState state) {
  // Text with the prefix but an unreadable record does not decode, so it is wrapped whole as the
  // message.
  if (DesktopActionError::decode(text)) return std::string(text);
  return DesktopActionError::encode(state, text);
}

}  // namespace velkor::desktop_automation
