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

namespace {
struct RemoveAnnotationArgs {
  std::string keyword;
  static constexpr auto kArgs = std::tuple{command_arg("keyword", &RemoveAnnotationArgs::keyword)};
};
}  // namespace

void register_annotation_commands(CommandRegistry& registry, AnnotationStore store) {
  registry.add("get_annotations", [store](const Json&) { return get_annotations(store); });
  registry.add_typed<RemoveAnnotationArgs>(
      "remove_annotation", [store](RemoveAnnotationArgs a) { return remove_annotation(store, a.keyword); });
}

}  // namespace velkor::annotation
