// Pending approvals: a tenet the model proposed, a critical desktop action.
#include "agent/pending_requests.hpp"
#include "app/interaction/interaction_fields.hpp"
#include "core/texts.hpp"
#include "memory/tenets.hpp"
#include "src/interaction/interaction.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::interaction {}
namespace velkor::shell::interaction {
using namespace velkor::app;
using namespace velkor::app::interaction;
namespace {

constexpr std::string_view kDesktopKind = "desktop_action";
constexpr std::string_view kTenetKind = "tenet";

std::string not_found(const std::string& action_id) { return render(TextCode::ApprovalMissing, {action_id}); }

memory::TenetPriority priority_of(const Json& metadata) {
  if (metadata.is_object()) {
    auto it = metadata.find("priority");
    if (it != metadata.end() && it->is_string()) {
      const auto& p = it->get_ref<const std::string&>();
      if (p == "critical") return memory::TenetPriority::Critical;
      if (p == "high") return memory::TenetPriority::High;
      if (p == "low") return memory::TenetPriority::Low;
    }
  }
  return memory::TenetPriority::Medium;
}

std::optional<std::string> project_path_of(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find("project_path");
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  std::string_view path = trim_white_space(it->get_ref<const std::string&>());
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

}  // namespace

Interaction::Interaction(InteractionDeps deps) : deps_(std::move(deps)) {
  if (!deps_.resolve_desktop) {
    deps_.resolve_desktop = [signals = deps_.signals](const std::string& id, bool approved) {
      return resolve_without_desktop(signals, id, approved);
    };
  }
  if (deps_.clock == nullptr) deps_.clock = &system_clock();
}

std::expected<void, std::string> resolve_without_desktop(const SharedSignals& signals, const std::string& action_id,
                                                         bool /*approved*/) {
  (void)agent::approval::remove(signals, action_id);
  return std::unexpected(render(TextCode::ApprovalDesktopExpired));
}

Answer Interaction::approve_pending(const std::string& action_id) {
  auto record = agent::approval::get(deps_.signals, action_id, *deps_.clock);
  if (!record) return std::unexpected(not_found(action_id));
  if (record->kind == kDesktopKind) {
    if (auto done = deps_.resolve_desktop(action_id, true); !done) return std::unexpected(done.error());
    return std::string("approved");
  }
  if (record->kind != kTenetKind) return std::unexpected(render(TextCode::ApprovalKindUnsupported, {record->kind}));

  // The proposal is claimed before the tenet is written, so two grants racing for one proposal add it
  // once; a failed write files it again for a later grant.
  auto claimed = agent::approval::remove(deps_.signals, action_id, *deps_.clock);
  if (!claimed) return std::unexpected(not_found(action_id));
  memory::Tenet tenet;
  tenet.content = claimed->content;
  tenet.project_path = project_path_of(claimed->metadata);
  tenet.source = memory::TenetSource::UserManual;
  tenet.priority = priority_of(claimed->metadata);
  tenet.enforce_level = memory::EnforceLevel::Suggestion;
  tenet.immutable = true;
  tenet.active = true;
  auto store = deps_.memory_dir.empty() ? memory::TenetStore::open(*deps_.clock)
                                        : memory::TenetStore::open_in(deps_.memory_dir, *deps_.clock);
  if (auto added = store.add(std::move(tenet)); !added) {
    agent::approval::restore(deps_.signals, *claimed, *deps_.clock);
    return std::unexpected(render(TextCode::ApprovalTenetNotWritten, {added.error().to_string()}));
  }
  VLOG_INFO("[APPROVAL] approved: title={}, kind={}", claimed->title, claimed->kind);
  return std::string("approved");
}

Answer Interaction::reject_pending(const std::string& action_id) {
  auto record = agent::approval::get(deps_.signals, action_id, *deps_.clock);
  if (!record) return std::unexpected(not_found(action_id));
  if (record->kind == kDesktopKind) {
    if (auto done = deps_.resolve_desktop(action_id, false); !done) return std::unexpected(done.error());
    return std::string("rejected");
  }
  if (!agent::approval::remove(deps_.signals, action_id, *deps_.clock)) return std::unexpected(not_found(action_id));
  VLOG_INFO("[APPROVAL] rejected: {}", action_id);
  return std::string("rejected");
}

void to_json(Json& j, const PendingApprovalDetails& details) {
  j = records::write_record<interaction_fields::kApprovalRec>(details);
}

std::expected<PendingApprovalDetails, std::string> Interaction::pending_details(const std::string& action_id) {
  auto record = agent::approval::get(deps_.signals, action_id, *deps_.clock);
  if (!record) return std::unexpected(not_found(action_id));
  return PendingApprovalDetails{std::move(*record)};
}

std::expected<bool, std::string> Interaction::resolve_desktop_approval(const std::string& action_id, bool approved) {
  auto record = agent::approval::get(deps_.signals, action_id, *deps_.clock);
  if (!record || record->kind != kDesktopKind) return false;
  if (auto done = deps_.resolve_desktop(action_id, approved); !done) return std::unexpected(done.error());
  return true;
}

}  // namespace velkor::shell::interaction
