#pragma once
// The frontend commands over the annotation list: plain handlers, and their registration by name.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "annotation/store.hpp"
#include "core/command_registry.hpp"

namespace velkor::annotation {

// Strings and lists reach the store exactly as sent: the annotation panel splits and trims its fields.
struct AddAnnotationArgs {
  std::string keyword;
  std::string description;
  std::optional<std::vector<std::string>> keywords;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> group;
  std::optional<std::int32_t> priority;
  static constexpr auto kArgs = std::tuple{
      command_arg("keyword", &AddAnnotationArgs::keyword),   command_arg("description", &AddAnnotationArgs::description),
      command_arg("keywords", &AddAnnotationArgs::keywords), command_arg("paths", &AddAnnotationArgs::paths),
      command_arg("tags", &AddAnnotationArgs::tags),         command_arg("group", &AddAnnotationArgs::group),
      command_arg("priority", &AddAnnotationArgs::priority)};
};

// Absent fields keep what is stored; alias keywords change only by adding the keyword again.
struct UpdateAnnotationArgs {
  std::string keyword;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> group;
  std::optional<std::int32_t> priority;
  static constexpr auto kArgs = std::tuple{
      command_arg("keyword", &UpdateAnnotationArgs::keyword), command_arg("description", &UpdateAnnotationArgs::description),
      command_arg("paths", &UpdateAnnotationArgs::paths),     command_arg("tags", &UpdateAnnotationArgs::tags),
      command_arg("group", &UpdateAnnotationArgs::group),     command_arg("priority", &UpdateAnnotationArgs::priority)};
};

// The created (or replaced) annotation; otherwise the store's error text, unchanged.
[[nodiscard]] std::expected<Annotation, std::string> add_annotation(AnnotationStore store, AddAnnotationArgs args);
// The updated annotation; "Annotation '{keyword}' not found" when there is none.
[[nodiscard]] std::expected<Annotation, std::string> update_annotation(AnnotationStore store, UpdateAnnotationArgs args);

// Every annotation. Never rejects.
[[nodiscard]] std::vector<Annotation> get_annotations(AnnotationStore store);
// Nothing on success (the page receives null); otherwise the store's error text, unchanged.
[[nodiscard]] std::expected<void, std::string> remove_annotation(AnnotationStore store, const std::string& keyword);

// Registers "get_annotations" (no arguments), "add_annotation", "update_annotation" and "remove_annotation"
// ({"keyword": string}).
void register_annotation_commands(CommandRegistry& registry, AnnotationStore store);

}  // namespace velkor::annotation
