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

void register_annotation_commands(CommandRegistry& registry, AnnotationStore store) {
  registry.add("get_annotations", [store](const Json&) { return get_annotations(store); });
  registry.add("remove_annotation", [store](const Json& args) -> CommandResult {
    const auto it = args.is_object() ? args.find("keyword") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string()) {
      return std::unexpected("invalid args for command remove_annotation: missing string \"keyword\"");
    }
    return remove_annotation(store, it->get<std::string>());
  });
}

}  // namespace velkor::annotation
