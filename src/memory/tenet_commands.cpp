/*
 * Checks and cleans the arguments of the tenet commands, then runs each on a store obtained from
 * the opener. Input is validated before the store is opened, so rejected text never waits for the
 * store's lock. The store is a local object in each command and lives until the command returns,
 * which keeps its read, change and write together. Errors come back as text for the user, while a
 * result of false means that no matching tenet was found.
 */
#include "memory/tenet_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "memory/memory_fields.hpp"
#include "utils/utf8.hpp"

namespace velkor::memory {
namespace {

constexpr std::string_view kEmptyContent = "原则内容不能为空";
// Every tenet goes into every prompt and the whole list is rewritten on each change: a principle is a
// sentence or a paragraph, never a document.
constexpr std::size_t kMaxContentChars = 2000;
// Counted in bytes, unlike the content limit above, which counts characters: 2000 Chinese
// characters fit although they take about 6000 bytes in UTF-8.
constexpr std::size_t kMaxProjectPathBytes = 4096;

std::expected<void, std::string> check_sizes(std::string_view content, std::string_view project_path) {
  if (char_count(content) > kMaxContentChars) {
    return std::unexpected(fmt::format("原则内容过长（最多 {} 字），请精简后再保存", kMaxContentChars));
  }
  if (project_path.size() > kMaxProjectPathBytes) return std::unexpected(std::string("项目路径过长"));
  return {};
}

}  // namespace

// Missing and unknown text give the same empty result, so each caller supplies its own fallback:
// High when adding, the present priority when updating.
std::optional<TenetPriority> parse_priority(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_tenet_priority(*text);
}

void to_json(Json& j, const TenetItem& t) { j = records::write_record<memory_fields::kTenetRec>(t); }
void to_json(Json& j, const TenetList& l) { j = records::write_record<memory_fields::kTenetListRec>(l); }

// Takes the store by value, so its lock is held while the items are copied out. With five stored
// tenets of which two are deactivated, count is 3, total is 5 and three items are listed.
TenetList get_tenets(TenetStore store) {
  TenetList list{.count = store.active_count(), .total = store.all().size()};
  for (const Tenet& t : store.active()) {
    list.items.push_back(TenetItem{.id = t.id,
                                   .content = t.content,
                                   .project_path = t.project_path,
                                   .priority = std::string(to_text(t.priority)),
                                   .enforce = std::string(to_text(t.enforce_level)),
                                   .active = true,
                                   .created_at = t.created_at});
  }
  return list;
}

std::expected<void, std::string> add_tenet(const TenetStoreOpener& open, const AddTenetArgs& args) {
  const auto content = trim_white_space(args.content);
  if (content.empty()) return std::unexpected(std::string(kEmptyContent));
  Tenet tenet;
  // " /work/app/ " becomes "/work/app". A path that is blank or made only of separators leaves
  // project_path unset, which makes the tenet apply to all projects.
  if (args.projectPath) {
    auto dir = trim_white_space(*args.projectPath);
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
    if (!dir.empty()) tenet.project_path = std::string(dir);
  }
  if (auto fits = check_sizes(content, tenet.project_path.value_or("")); !fits) return std::unexpected(fits.error());
  tenet.content = std::string(content);
  tenet.priority = parse_priority(args.priority).value_or(TenetPriority::High);
  TenetStore store = open();
  if (auto added = store.add(std::move(tenet)); !added) return std::unexpected("添加原则失败: " + added.error().to_string());
  return {};
}

std::expected<bool, std::string> update_tenet(const TenetStoreOpener& open, const UpdateTenetArgs& args) {
  const auto content = trim_white_space(args.content);
  if (content.empty()) return std::unexpected(std::string(kEmptyContent));
  if (auto fits = check_sizes(content, {}); !fits) return std::unexpected(fits.error());
  TenetStore store = open();
  // get also finds deactivated tenets; the store's update accepts only active ones and then
  // answers false.
  const Tenet* current = store.get(args.id);
  if (current == nullptr) return false;
  // Both values are copied out before the update, because it changes and may reorder the list that
  // current points into.
  const TenetPriority priority = parse_priority(args.priority).value_or(current->priority);
  const EnforceLevel level = current->enforce_level;
  auto updated = store.update(args.id, std::string(content), priority, level);
  if (!updated) return std::unexpected("更新原则失败: " + updated.error().to_string());
  return *updated;
}

std::expected<bool, std::string> delete_tenet(const TenetStoreOpener& open, const DeleteTenetArgs& args) {
  TenetStore store = open();
  // The tenet is only marked inactive and stays in the file, still part of the total.
  auto removed = store.deactivate(args.id);
  if (!removed) return std::unexpected("删除原则失败: " + removed.error().to_string());
  return *removed;
}

// Each handler captures its own copy of the opener, so it does not depend on this function's
// parameter after the return.
void register_tenet_commands(CommandRegistry& registry, TenetStoreOpener open) {
  registry.add_typed<NoArgs>("get_tenets", [open](NoArgs) { return get_tenets(open()); });
  registry.add_typed<AddTenetArgs>("add_tenet", [open](AddTenetArgs a) { return add_tenet(open, a); });
  registry.add_typed<UpdateTenetArgs>("update_tenet", [open](UpdateTenetArgs a) { return update_tenet(open, a); });
  registry.add_typed<DeleteTenetArgs>("delete_tenet", [open](DeleteTenetArgs a) { return delete_tenet(open, a); });
}

}  // namespace velkor::memory
