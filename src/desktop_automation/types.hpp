#pragma once
// The vocabulary of semantic desktop automation: what an observation of a window's accessibility tree holds,
// the candidate actions offered to a model or a decision service, what an execution may do, and what a
// dispatch reports. Plain values; JSON forms live in record_json.hpp.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::desktop_automation {

enum class UiRole : std::uint8_t {
  Window, Button, TextField, CheckBox, RadioButton, List, ListItem, Menu, MenuItem, Tab, Document, Other
};
enum class NativeAction : std::uint8_t {
  Activate, Invoke, Toggle, SetChecked, Select, Expand, Collapse, Focus, SetValue, Scroll, ScrollIntoView,
  SetRangeValue
};
enum class ScrollDirection : std::uint8_t { Up, Down, Left, Right };
enum class ScrollAmount : std::uint8_t { Small, Page };
enum class RiskClass : std::uint8_t { ReadOnly, Reversible, BoundedWrite, ExternalCommit, DestructiveCritical, Restricted };
enum class ActionClass : std::uint8_t { NativeAction, SetValue, SetSecret, PressKey, Scroll, Wait, Control };
enum class AllowedKey : std::uint8_t {
  Enter, Escape, Tab, Backspace, Delete, ArrowUp, ArrowDown, ArrowLeft, ArrowRight
};
// "auto" sits between the other two: numbered readers and writers depend on it.
enum class DeliveryMode : std::uint8_t { Foreground, Auto, Background };
enum class Verification : std::uint8_t { Achieved, Progress, NoChange, Unexpected, Unknown };
// How far one native action got towards the desktop.
enum class DispatchState : std::uint8_t { NotSent, Sent, Partial, Unknown };
// What a replayed action that was sent but not verified counts as.
enum class CompletionPolicy : std::uint8_t { Auto, Verified, Dispatched };

// The written names of an enumeration's values, in declaration (numeric) order.
template <typename E>
struct EnumNames;

#define VELKOR_ENUM_NAMES(Type, ...)                                                  \
  template <>                                                                         \
  struct EnumNames<Type> {                                                            \
    static constexpr std::string_view kNames[] = {__VA_ARGS__};                       \
  }
VELKOR_ENUM_NAMES(UiRole, "window", "button", "text_field", "check_box", "radio_button", "list", "list_item",
                  "menu", "menu_item", "tab", "document", "other");
VELKOR_ENUM_NAMES(NativeAction, "activate", "invoke", "toggle", "set_checked", "select", "expand", "collapse",
                  "focus", "set_value", "scroll", "scroll_into_view", "set_range_value");
VELKOR_ENUM_NAMES(ScrollDirection, "up", "down", "left", "right");
VELKOR_ENUM_NAMES(ScrollAmount, "small", "page");
VELKOR_ENUM_NAMES(RiskClass, "read_only", "reversible", "bounded_write", "external_commit", "destructive_critical",
                  "restricted");
VELKOR_ENUM_NAMES(ActionClass, "native_action", "set_value", "set_secret", "press_key", "scroll", "wait", "control");
VELKOR_ENUM_NAMES(AllowedKey, "enter", "escape", "tab", "backspace", "delete", "arrow_up", "arrow_down",
                  "arrow_left", "arrow_right");
VELKOR_ENUM_NAMES(DeliveryMode, "foreground", "auto", "background");
VELKOR_ENUM_NAMES(Verification, "achieved", "progress", "no_change", "unexpected", "unknown");
VELKOR_ENUM_NAMES(DispatchState, "not_sent", "sent", "partial", "unknown");
VELKOR_ENUM_NAMES(CompletionPolicy, "auto", "verified", "dispatched");
#undef VELKOR_ENUM_NAMES

template <typename E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::kNames[static_cast<std::size_t>(value)];
}

template <typename E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::kNames;
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// How an action class and a verification class are shown in messages ("PressKey", "NoChange").
std::string_view display_name(ActionClass value);
std::string_view display_name(Verification value);

namespace kind {
struct ActivateWindow {};
struct LaunchKnownApp { std::string app_id; };
struct Invoke {};
struct Toggle {};
struct SetChecked { bool checked = false; };
struct ScrollIntoView {};
struct SetRangeValue { std::string slot_id; };
struct Select {};
struct Expand {};
struct Collapse {};
struct Focus {};
struct SetValue { std::string slot_id; };
struct SetSecret { std::string slot_id; };
struct PressKey { AllowedKey key = AllowedKey::Enter; };
struct Scroll { ScrollDirection direction = ScrollDirection::Down; ScrollAmount amount = ScrollAmount::Small; };
struct Wait { std::uint32_t milliseconds = 0; };
struct Done {};
struct AskUser {};
struct CannotProceed {};
}  // namespace kind

// What a candidate does. Value kinds name a local input slot, never the value itself.
using CandidateKind =
    std::variant<kind::ActivateWindow, kind::LaunchKnownApp, kind::Invoke, kind::Toggle, kind::SetChecked,
                 kind::ScrollIntoView, kind::SetRangeValue, kind::Select, kind::Expand, kind::Collapse, kind::Focus,
                 kind::SetValue, kind::SetSecret, kind::PressKey, kind::Scroll, kind::Wait, kind::Done, kind::AskUser,
                 kind::CannotProceed>;

inline constexpr std::array<std::string_view, 19> kCandidateKindNames = {
    "activate_window", "launch_known_app", "invoke", "toggle", "set_checked", "scroll_into_view",
    "set_range_value", "select", "expand", "collapse", "focus", "set_value", "set_secret", "press_key",
    "scroll", "wait", "done", "ask_user", "cannot_proceed"};

inline std::string_view kind_name(const CandidateKind& k) { return kCandidateKindNames[k.index()]; }

ActionClass action_class(const CandidateKind& k);

struct SemanticContext {
  std::optional<UiRole> role;
  std::optional<std::string> automation_id;
  std::optional<std::string> accessible_name;
  bool operator==(const SemanticContext&) const = default;
};

struct SemanticLocator {
  std::string app_id;
  std::optional<std::string> window_id;
  std::optional<std::string> window_title;
  std::optional<UiRole> role;
  std::optional<std::string> automation_id;
  std::optional<std::string> accessible_name;
  std::vector<SemanticContext> ancestor_chain;
  std::optional<NativeAction> supported_action;
  std::optional<std::uint16_t> ordinal_hint;
  bool operator==(const SemanticLocator&) const = default;
};

struct AppIdentity {
  std::string id;
  std::string display_name;
  bool operator==(const AppIdentity&) const = default;
};

struct WindowIdentity {
  std::string id;
  std::string title;
  bool operator==(const WindowIdentity&) const = default;
};

struct Predicate {
  std::string name;
  std::map<std::string, std::string> arguments;  // byte order of the keys
  bool operator==(const Predicate&) const = default;
};

struct ActionCandidate {
  std::string id;
  std::uint64_t observation_revision = 0;
  std::optional<std::string> target;
  CandidateKind kind;
  std::string public_description;
  RiskClass local_risk = RiskClass::ReadOnly;
  std::vector<Predicate> preconditions;
  std::vector<Predicate> expected_effects;
  bool operator==(const ActionCandidate&) const = default;
};

inline ActionClass action_class(const ActionCandidate& c) { return action_class(c.kind); }

struct ActionReceipt {
  std::string candidate_id;
  DispatchState dispatched = DispatchState::NotSent;
  std::optional<DeliveryMode> delivery_mode;
  std::optional<std::string> detail;
  bool operator==(const ActionReceipt&) const = default;
};

struct DecisionUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const DecisionUsage&) const = default;
};

struct UiNode {
  std::string id;
  std::vector<NativeAction> supported_actions;
  std::optional<std::string> automation_id;
  std::optional<std::string> accessible_name;
  std::optional<std::string> detail_text;
  std::optional<std::string> value;  // a value_fingerprint, never the plain text
  UiRole role = UiRole::Other;
  bool focused = false;
  bool value_protected = false;
  std::optional<bool> checked;
  std::optional<bool> selected;
  std::optional<bool> expanded;
  bool enabled = false;
  bool visible = false;
  bool operator==(const UiNode&) const = default;
};

struct Observation {
  std::string source_id;
  AppIdentity app;
  WindowIdentity window;
  std::vector<UiNode> nodes;
  std::uint64_t revision = 0;
  std::uint64_t source_stamp = 0;
  bool incomplete = false;
  bool operator==(const Observation&) const = default;
};

struct ObservationScope {
  std::optional<std::string> app_id;
  std::optional<std::string> scope_ref;
  std::optional<std::string> subtree_id;  // "@menu": the open menu instead of the window
  std::optional<std::int32_t> window_handle;
  std::uint64_t scope_offset = 0;
  DeliveryMode delivery_mode = DeliveryMode::Auto;
  bool operator==(const ObservationScope&) const = default;
};

struct RecentAction {
  ActionClass action_class = ActionClass::NativeAction;  // written as "class"
  std::string target;
  Verification verification = Verification::Unknown;
  bool operator==(const RecentAction&) const = default;
};

struct DecisionInput {
  std::string goal;
  Observation observation;
  std::vector<ActionCandidate> candidates;
  std::vector<RecentAction> recent;
};

struct Decision {
  std::optional<double> confidence;
  std::optional<DecisionUsage> usage;
  std::string candidate_id;
  std::optional<std::string> model;
  std::map<std::string, double> probabilities;
  bool operator==(const Decision&) const = default;
};

struct ExecutionGrant {
  std::string session_id;
  std::string run_id;
  std::string purpose;
  std::vector<std::string> apps;
  std::vector<ActionClass> action_classes;
  std::vector<std::string> secret_slots;
  bool revoked = false;
};

// The grant of an interactive semantic execution in the application `app_id`: every action class, no secret.
ExecutionGrant interactive_grant(std::string app_id);

struct ExecutionInput {
  std::optional<std::string> value;
  std::optional<bool> checked;
  std::optional<ScrollDirection> direction;
  std::optional<ScrollAmount> amount;
  DeliveryMode delivery_mode = DeliveryMode::Auto;
};

class AutomationError {
 public:
  enum class Kind : std::uint8_t {
    ObservationFailed, CandidateConstructionFailed, DecisionFailed, UnknownCandidate, EnhancedUnavailable,
    ExecutionFailed, VerificationFailed, InvalidProtocolResponse
  };
  AutomationError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  bool operator==(const AutomationError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// "value:" and the SipHash-1-3 (zero key) of the UTF-8 bytes followed by 0xFF, as 16 lowercase hex digits.
std::string value_fingerprint(std::string_view text);
// The canonical number text of a decimal number (an optional sign, digits with an optional point, an
// optional exponent; nothing around it): the shortest digits that read back to the same 64-bit float,
// written positionally without exponent and without a fraction for integral values, negative zero keeping
// its sign (5.0 -> 5, 1e3 -> 1000, 0.50 -> 0.5, -0.0 -> -0). Nothing for any other text and for infinities
// and not-a-number.
std::optional<std::string> canonical_number_text(std::string_view text);
// The fingerprint an expected value of a numeric range element is compared by: that of its canonical
// number text. Nothing when the text is no finite number, which never matches.
std::optional<std::string> range_value_fingerprint(std::string_view text);

// Chooses one of the offered candidates. Blocking on the calling thread, like every outbound call of the
// program; `stop` ends waits and transfers early.
class DecisionProvider {
 public:
  virtual ~DecisionProvider() = default;
  [[nodiscard]] virtual std::expected<Decision, AutomationError> choose(DecisionInput input,
                                                                        std::stop_token stop = {}) const = 0;
};

namespace policy {
struct Allow {
  bool operator==(const Allow&) const = default;
};
struct Deny {
  std::string reason;
  bool operator==(const Deny&) const = default;
};
struct RequireApproval {
  std::string summary;
  bool operator==(const RequireApproval&) const = default;
};
}  // namespace policy
using PolicyDecision = std::variant<policy::Allow, policy::Deny, policy::RequireApproval>;

class Policy {
 public:
  virtual ~Policy() = default;
  virtual PolicyDecision evaluate(const Observation& observation, const ActionCandidate& candidate,
                                  const ExecutionGrant& grant) const = 0;
};

}  // namespace velkor::desktop_automation
