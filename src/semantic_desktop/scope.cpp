/*
 * Turns tool arguments into the scope of a new read or into the window that receives typed text. A
 * scope is built in layers: delivery mode first, then the bound target, then the subtree on top.
 * The typing path re-establishes the saved target, locates its element between two readings of the
 * foreground window, and gives up the old action space and captures only once both readings agree.
 */
#include "semantic_desktop/scope.hpp"

#include "desktop/client.hpp"
#include "desktop_automation/record_readers.hpp"
#include "semantic_desktop/entry.hpp"
#include "tools/registry.hpp"

namespace velkor::semantic_desktop {

std::expected<DeliveryMode, std::string> delivery_mode(const Json& arguments) {
  // Only a missing member gets the default; one that is present, even as null, goes to the reader
  // and may be refused.
  if (!arguments.is_object() || !arguments.contains("delivery_mode")) return DeliveryMode::Foreground;
  auto mode = desktop_automation::read_delivery_mode_argument(arguments.at("delivery_mode"));
  if (!mode) return std::unexpected(std::string(desktop_automation::kDeliveryModeInvalid));
  return *mode;
}

std::expected<BoundScope, std::string> semantic_scope(const tools::ToolRegistry& registry, const Json& arguments,
                                                      const CallerRun& caller) {
  const auto mode = delivery_mode(arguments);
  if (!mode) return std::unexpected(mode.error());
  BoundScope out;
  out.scope.delivery_mode = *mode;
  const Json* token = arguments.is_object() && arguments.contains("target_token") ? &arguments.at("target_token") : nullptr;
  // A token that is not a string is treated like an absent one, and the read goes on without a
  // bound target.
  if (token != nullptr && token->is_string()) {
    auto service = registry.target_service();
    if (!service) return std::unexpected(service.error());
    auto bound = TargetService(**service).bound_scope(caller.owner, token->get<std::string>(), *mode);
    if (!bound) return std::unexpected(bound.error());
    // This replaces the whole result, including the mode stored above, which is why the mode is
    // also passed to bound_scope and why the subtree is set only afterwards.
    out = std::move(*bound);
  }
  const Json* subtree = arguments.is_object() && arguments.contains("subtree_id") ? &arguments.at("subtree_id") : nullptr;
  const Json* scope = arguments.is_object() && arguments.contains("scope") ? &arguments.at("scope") : nullptr;
  // A string "subtree_id" wins over "scope", which is then not even checked for a valid name. The
  // name "window" adds no subtree and leaves the scope as built so far.
  if (subtree != nullptr && subtree->is_string()) {
    out.scope.subtree_id = subtree->get<std::string>();
  } else if (scope != nullptr && scope->is_string()) {
    const auto& name = scope->get_ref<const std::string&>();
    if (name == "menu") {
      out.scope.subtree_id = std::string(kMenuSubtree);
    } else if (name != "window") {
      return std::unexpected(std::string(kInvalidScope));
    }
  }
  return out;
}

std::expected<std::int32_t, std::string> foreground_handle(const Json& reply) {
  const auto pointer = Json::json_pointer("/result/hwnd");
  if (!reply.is_object() || !reply.contains(pointer)) return std::unexpected(std::string(kForegroundUnavailable));
  const Json& hwnd = reply.at(pointer);
  if (!hwnd.is_number_integer()) return std::unexpected(std::string(kForegroundUnavailable));
  // Large unsigned numbers must be refused before the signed conversion below:
  // 18446744073709551615 would turn into -1 there and pass the range check.
  if (hwnd.is_number_unsigned() && hwnd.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
    return std::unexpected(std::string(kForegroundUnavailable));
  }
  const auto value = hwnd.get<std::int64_t>();
  // Negative handles are accepted, since a handle may use the top one of its 32 bits; zero means
  // there is no window.
  if (value == 0 || value < INT32_MIN || value > INT32_MAX) return std::unexpected(std::string(kForegroundUnavailable));
  return static_cast<std::int32_t>(value);
}

std::expected<std::int32_t, std::string> semantic_input_window(const tools::ToolRegistry& registry,
                                                               const Json& arguments, const CallerRun& caller) {
  // An explicit window handle is refused outright, even next to a valid locator, so the two can't
  // name different windows.
  if (arguments.is_object() && arguments.contains("hwnd")) return std::unexpected(std::string(kLocatorWithHwnd));
  if (!arguments.is_object() || !arguments.contains("target_locator")) {
    return std::unexpected(std::string(desktop_automation::kTargetLocatorInvalid));
  }
  auto locator = desktop_automation::read_target_locator_argument(arguments.at("target_locator"));
  if (!locator) return std::unexpected(std::string(desktop_automation::kTargetLocatorInvalid));
  const auto backend = working_copy(registry);
  if (!backend) return std::unexpected(std::string(kNoTargetAdapter));
  auto service = registry.target_service();
  if (!service) return std::unexpected(service.error());
  std::optional<std::string> launch_ref;
  if (const auto it = arguments.find("launch_ref"); it != arguments.end() && it->is_string()) launch_ref = it->get<std::string>();
  // The saved target is ensured before the first foreground reading, so a window switch caused by
  // this step is not mistaken for one during the lookup.
  if (auto saved = TargetService(**service).ensure_saved_scope(caller.owner, *locator, launch_ref, DeliveryMode::Foreground);
      !saved) {
    return std::unexpected(saved.error());
  }
  const auto handle = registry.desktop_client();
  if (!handle) return std::unexpected(std::string(kDesktopNotConnected));
  const desktop::DesktopClient client(handle->state());
  const auto before = foreground_handle(client.foreground_hwnd());
  if (!before) return before;
  // Only the success of the lookup matters; the located element is not used further.
  if (auto located = backend->handles().source().locate(*locator, caller.stop); !located) {
    return std::unexpected(located.error().display());
  }
  const auto after = foreground_handle(client.foreground_hwnd());
  if (!after) return after;
  // If the foreground moved during the lookup, the text could land in a window other than the one
  // the element was found in, so no handle is given out.
  if (*before != *after) return std::unexpected(std::string(kForegroundChanged));
  // Failures up to here leave the action space in place. From this line on it is gone, even when
  // spending the captures fails and no handle is returned.
  backend->clear_space();
  if (auto dropped = spend_remembered_captures(*backend, registry, *handle); !dropped) {
    return std::unexpected(dropped.error().to_string());
  }
  return *after;
}

}  // namespace velkor::semantic_desktop
