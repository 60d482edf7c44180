#pragma once
// The frontend commands over the annotation list: plain handlers, and their registration by name.

#include <string>

#include "annotation/store.hpp"
#include "core/command_registry.hpp"

namespace velkor::annotation {

// Every annotation in its JSON form, as one array. Never rejects.
[[nodiscard]] CommandResult get_annotations(AnnotationStore store);
// Null on success; otherwise the store's error text, unchanged.
[[nodiscard]] CommandResult remove_annotation(AnnotationStore store, const std::string& keyword);

// Registers "get_annotations" (no arguments) and "remove_annotation" ({"keyword": string}).
void register_annotation_commands(CommandRegistry& registry, AnnotationStore store = AnnotationStore());

}  // namespace velkor::annotation
