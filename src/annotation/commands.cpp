/*
 * Passes the page's annotation commands on to an AnnotationStore and returns its result or error
 * text as it came. The registration at the end binds each command name to a lambda that holds its
 * own copy of the store handle. Those copies all point at one AnnotationFile, so it must outlive
 * the registered commands.
 */
#include "annotation/commands.hpp"

namespace velkor::annotation {

std::vector<Annotation> get_annotations(AnnotationStore store) { return store.list(); }

std::expected<void, std::string> remove_annotation(AnnotationStore store, const std::string& keyword) {
  return store.remove(keyword);
}

std::expected<Annotation, std::string> add_annotation(AnnotationStore store, AddAnnotationArgs a) {
  // Absent lists become empty ones, so adding an existing keyword again without tags clears its
  // tags, while an absent group or priority keeps the stored value. The last argument leaves any
  // stored memory entry link as it is.
  return store.add(std::move(a.keyword), std::move(a.description), a.keywords.value_or(std::vector<std::string>{}),
                   a.paths.value_or(std::vector<std::string>{}), a.tags.value_or(std::vector<std::string>{}),
                   std::move(a.group), a.priority, std::nullopt);
}

std::expected<Annotation, std::string> update_annotation(AnnotationStore store, UpdateAnnotationArgs a) {
  // A list sent empty counts as given and clears the stored one.
  return store.update(a.keyword, std::move(a.description), std::move(a.paths), std::move(a.tags), std::move(a.group),
                      a.priority);
}

namespace {
struct RemoveAnnotationArgs {
  std::string keyword;
  static constexpr auto kArgs = std::tuple{command_arg("keyword", &RemoveAnnotationArgs::keyword)};
};
}  // namespace

void register_annotation_commands(CommandRegistry& registry, AnnotationStore store) {
  registry.add_typed<NoArgs>("get_annotations", [store](NoArgs) { return get_annotations(store); });
  registry.add_typed<AddAnnotationArgs>("add_annotation",
                                        [store](AddAnnotationArgs a) { return add_annotation(store, std::move(a)); });
  registry.add_typed<UpdateAnnotationArgs>(
      "update_annotation", [store](UpdateAnnotationArgs a) { return update_annotation(store, std::move(a)); });
  registry.add_typed<RemoveAnnotationArgs>(
      "remove_annotation", [store](RemoveAnnotationArgs a) { return remove_annotation(store, a.keyword); });
}

}  // namespace velkor::annotation
