#pragma once
// The frontend commands over tenets: get_tenets, add_tenet, update_tenet, delete_tenet. Each opens the
// store for one operation.

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "core/command_registry.hpp"
#include "memory/memory_answers.hpp"
#include "memory/tenets.hpp"

namespace velkor::memory {

// Opens the store a command works on; the application's opens tenets.json in the memory folder.
using TenetStoreOpener = std::function<TenetStore()>;

struct AddTenetArgs {
  std::string content;
  std::optional<std::string> priority;
  std::optional<std::string> projectPath;
  static constexpr auto kArgs = std::tuple{command_arg("content", &AddTenetArgs::content),
                                           command_arg("priority", &AddTenetArgs::priority),
                                           command_arg("projectPath", &AddTenetArgs::projectPath)};
};

struct UpdateTenetArgs {
  std::string id;
  std::string content;
  std::optional<std::string> priority;
  static constexpr auto kArgs = std::tuple{command_arg("id", &UpdateTenetArgs::id),
                                           command_arg("content", &UpdateTenetArgs::content),
                                           command_arg("priority", &UpdateTenetArgs::priority)};
};

struct DeleteTenetArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &DeleteTenetArgs::id)};
};

// Exact lower-case names; anything else is nothing.
std::optional<TenetPriority> parse_priority(const std::optional<std::string>& text);

TenetList get_tenets(TenetStore store);
std::expected<void, std::string> add_tenet(const TenetStoreOpener& open, const AddTenetArgs& args);
std::expected<bool, std::string> update_tenet(const TenetStoreOpener& open, const UpdateTenetArgs& args);
std::expected<bool, std::string> delete_tenet(const TenetStoreOpener& open, const DeleteTenetArgs& args);

void register_tenet_commands(CommandRegistry& registry, TenetStoreOpener open = [] { return TenetStore::open(); });

}  // namespace velkor::memory
