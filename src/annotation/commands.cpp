#include "annotation/commands.hpp"

namespace velkor::annotation {

[[nodiscard]] CommandResult get_annotations(AnnotationStore store) {
  Json list = Json::array();
  for (const auto& a : store.list()) list.push_back(a);
  return list;
}

[[nodiscard]] CommandResult remove_annotation(AnnotationStore store, const std::string& keyword) {
  auto removed = store.remove(keyword);
  if (!removed) return std::unexpected(removed.error());
  return Json(nullptr);
}

[[nodiscard]] CommandResult add_annotation(AnnotationStore store, AddAnnotationArgs a) {
  auto added = store.add(std::move(a.keyword), std::move(a.description), a.keywords.value_or(std::vector<std::string>{}),
                         a.paths.value_or(std::vector<std::string>{}), a.tags.value_or(std::vector<std::string>{}),
                         std::move(a.group), a.priority, std::nullopt);
  if (!added) return std::unexpected(added.error());
  return Json(*added);
}

[[nodiscard]] CommandResult update_annotation(AnnotationStore store, UpdateAnnotationArgs a) {
  auto updated = store.update(a.keyword, std::move(a.description), std::move(a.paths), std::move(a.tags),
                              std::move(a.group), a.priority);
  if (!updated) return std::unexpected(updated.error());
  return Json(*updated);
}

namespace {
struct RemoveAnnotationArgs {
  std::string keyword;
  static constexpr auto kArgs = std::tuple{command_arg("keyword", &RemoveAnnotationArgs::keyword)};
};
}  // namespace

void register_annotation_commands(CommandRegistry& registry, AnnotationStore store) {
  registry.add("get_annotations", [store](const Json&) { return get_annotations(store); });
  registry.add_typed<AddAnnotationArgs>("add_annotation",
                                        [store](AddAnnotationArgs a) { return add_annotation(store, std::move(a)); });
  registry.add_typed<UpdateAnnotationArgs>(
      "update_annotation", [store](UpdateAnnotationArgs a) { return update_annotation(store, std::move(a)); });
  registry.add_typed<RemoveAnnotationArgs>(
      "remove_annotation", [store](RemoveAnnotationArgs a) { return remove_annotation(store, a.keyword); });
}

}  // namespace velkor::annotation
