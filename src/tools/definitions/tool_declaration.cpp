#include "tools/definitions/tool_declaration.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace velkor::tools {
namespace {

template <typename E, std::size_t N>
std::expected<E, std::string> enum_of(const Json& value, std::string_view key,
                                      const std::array<std::pair<std::string_view, E>, N>& names) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& [name, e] : names) {
      if (name == text) return e;
    }
  }
  return std::unexpected(fmt::format("declares.{}: unknown value {}", key, value.dump()));
}

constexpr std::array<std::pair<std::string_view, TimeoutNotice>, 3> kNotices{{
    {"generic", TimeoutNotice::Generic},
    {"background_shell", TimeoutNotice::BackgroundShell},
    {"key_dispatch", TimeoutNotice::KeyDispatch},
}};
constexpr std::array<std::pair<std::string_view, TimeoutRule>, 4> kTimeoutRules{{
    {"standard", TimeoutRule::Standard},
    {"navigation", TimeoutRule::Navigation},
    {"wait_for", TimeoutRule::WaitFor},
    {"effect_verify", TimeoutRule::EffectVerify},
}};
constexpr std::array<std::pair<std::string_view, HudReport>, 3> kHud{{
    {"none", HudReport::None},
    {"leader", HudReport::Leader},
    {"everywhere", HudReport::Everywhere},
}};
constexpr std::array<std::pair<std::string_view, LoopRole>, 10> kRoles{{
    {"ordinary", LoopRole::Ordinary},
    {"task_dispatch", LoopRole::TaskDispatch},
    {"workflow_run", LoopRole::WorkflowRun},
    {"workflow_validate", LoopRole::WorkflowValidate},
    {"user_input", LoopRole::UserInput},
    {"shell", LoopRole::Shell},
    {"vision", LoopRole::Vision},
    {"journal", LoopRole::Journal},
    {"file_read", LoopRole::FileRead},
    {"file_write", LoopRole::FileWrite},
}};

constexpr std::array<std::pair<std::string_view, PathBase>, 2> kPathBases{{
    {"project", PathBase::Project},
    {"working_directory", PathBase::WorkingDirectory},
}};

constexpr std::array<std::pair<std::string_view, OutputCut>, 4> kCuts{{
    {"limit", OutputCut::Limit},
    {"whole", OutputCut::Whole},
    {"whole_when_json", OutputCut::WholeWhenJson},
    {"head_and_tail", OutputCut::HeadAndTail},
}};

constexpr std::array<std::pair<std::string_view, CacheLifetime>, 5> kLifetimes{{
    {"kept", CacheLifetime::Kept},
    {"file", CacheLifetime::File},
    {"web", CacheLifetime::Web},
    {"tree", CacheLifetime::Tree},
    {"visible_tree", CacheLifetime::VisibleTree},
}};

constexpr std::array<std::pair<std::string_view, GuardRule>, 8> kGuardRules{{
    {"none", GuardRule::None},
    {"command", GuardRule::Command},
    {"http_request", GuardRule::HttpRequest},
    {"private_page", GuardRule::PrivatePage},
    {"cookie_import", GuardRule::CookieImport},
    {"recursive_delete", GuardRule::RecursiveDelete},
    {"desktop", GuardRule::DesktopOperation},
    {"screen_capture", GuardRule::DesktopCapture},
}};

constexpr std::string_view kDesktopNamespace = "desktop_";
constexpr std::string_view kBrowserNamespace = "browser_";

std::expected<std::string, std::string> text_of(const Json& value, std::string_view key) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    return std::unexpected(fmt::format("declares.{}: must be a non-empty text", key));
  }
  return value.get<std::string>();
}

std::expected<bool, std::string> flag_of(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return std::unexpected(fmt::format("declares.{}: must be true or false", key));
  return value.get<bool>();
}

// Assigns what `read` gives to `field`, or hands its error on.
template <typename T, typename R>
std::expected<void, std::string> put(T& field, R read) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

}  // namespace

ToolDeclaration family_traits(ToolFamily family) {
  ToolDeclaration d;
  d.family = family;
  switch (family) {
    case ToolFamily::General: break;
    case ToolFamily::Browser:
      // Every browser tool answers with what a page made: its map, its text, its titles and addresses,
      // or the words of a dialog it raised beside the action's own answer.
      d.outside_content = true;
      // Each answer is held to the page map's own budget by the browser tools, its last line (how to see
      // the rest) kept: the loops' shorter cut would take the end of a map.
      d.output = OutputCut::Whole;
      d.hud = HudReport::Everywhere;
      d.chat_step = true;
      d.prompt_group = "浏览器";
      d.workflow_group = "browser";
      break;
    case ToolFamily::Desktop:
    case ToolFamily::SemanticDesktop:
      // Every call acts on (or reads) the user's own desktop: the user agrees to it first.
      d.guard = GuardRule::DesktopOperation;
      d.hud = HudReport::Everywhere;
      d.chat_step = true;
      d.prompt_group = "桌面";
      d.workflow_group = "desktop";
      break;
  }
  return d;
}

std::optional<ToolFamily> family_by_namespace(std::string_view name) {
  if (name.starts_with(kDesktopNamespace)) return ToolFamily::Desktop;
  if (name.starts_with(kBrowserNamespace)) return ToolFamily::Browser;
  return std::nullopt;
}

std::expected<ToolDeclaration, std::string> read_declaration(const Json& declares, ToolDeclaration base) {
  if (!declares.is_object()) return std::unexpected(std::string("declares: must be an object"));
  ToolDeclaration d = std::move(base);
  for (auto it = declares.begin(); it != declares.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    std::expected<void, std::string> done;
    if (key == "timeout_seconds") {
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 || value.get<std::uint64_t>() > 86400) {
        return std::unexpected(std::string("declares.timeout_seconds: must be a whole number of seconds, 1 to 86400"));
      }
      d.timeout = std::chrono::seconds(value.get<std::uint64_t>());
    } else if (key == "timeout_notice") {
      done = put(d.timeout_notice, enum_of(value, key, kNotices));
    } else if (key == "timeout_rule") {
      done = put(d.timeout_rule, enum_of(value, key, kTimeoutRules));
    } else if (key == "operation") {
      done = put(d.operation, text_of(value, key));
    } else if (key == "repeatable") {
      done = put(d.repeatable, flag_of(value, key));
    } else if (key == "hud") {
      done = put(d.hud, enum_of(value, key, kHud));
    } else if (key == "role") {
      done = put(d.role, enum_of(value, key, kRoles));
    } else if (key == "prompt_group") {
      done = put(d.prompt_group, text_of(value, key));
    } else if (key == "workflow_group") {
      done = put(d.workflow_group, text_of(value, key));
    } else if (key == "activity") {
      done = put(d.activity, text_of(value, key));
    } else if (key == "workflow_step") {
      done = put(d.workflow_step, flag_of(value, key));
    } else if (key == "long_preview") {
      done = put(d.long_preview, flag_of(value, key));
    } else if (key == "leader_only") {
      done = put(d.leader_only, flag_of(value, key));
    } else if (key == "waits_for_person") {
      done = put(d.waits_for_person, flag_of(value, key));
    } else if (key == "asks_approval") {
      done = put(d.asks_approval, flag_of(value, key));
    } else if (key == "chat_step") {
      done = put(d.chat_step, flag_of(value, key));
    } else if (key == "cacheable") {
      done = put(d.cacheable, flag_of(value, key));
    } else if (key == "cache_life") {
      done = put(d.cache_life, enum_of(value, key, kLifetimes));
    } else if (key == "outside_content") {
      done = put(d.outside_content, flag_of(value, key));
    } else if (key == "outside_path") {
      done = put(d.outside_path, text_of(value, key));
    } else if (key == "guard") {
      done = put(d.guard, enum_of(value, key, kGuardRules));
    } else if (key == "writes" || key == "reads") {
      std::vector<std::string> keys;
      for (const Json& k : value.is_array() ? value : Json::array()) {
        if (!k.is_string() || k.get_ref<const std::string&>().empty()) break;
        keys.push_back(k.get<std::string>());
      }
      if (!value.is_array() || keys.size() != value.size() || keys.empty()) {
        return std::unexpected("declares." + key + ": must be a list of argument names");
      }
      (key == "writes" ? d.written_paths : d.read_paths) = std::move(keys);
    } else if (key == "relative_paths") {
      done = put(d.relative_paths, enum_of(value, key, kPathBases));
    } else if (key == "output") {
      done = put(d.output, enum_of(value, key, kCuts));
    } else if (key == "output_limit") {
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 || value.get<std::uint64_t>() > 10'000'000) {
        return std::unexpected(std::string("declares.output_limit: must be a whole number of characters, 1 to 10000000"));
      }
      d.output_limit = static_cast<std::size_t>(value.get<std::uint64_t>());
    } else {
      return std::unexpected(fmt::format("declares: unknown key '{}'", key));
    }
    if (!done) return std::unexpected(std::move(done.error()));
  }
  if (d.output == OutputCut::HeadAndTail && d.output_limit == 0) {
    return std::unexpected(std::string("declares.output_limit: needed with \"output\": \"head_and_tail\""));
  }
  if ((d.output == OutputCut::Whole || d.output == OutputCut::WholeWhenJson) && d.output_limit > 0) {
    return std::unexpected(std::string("declares.output_limit: given with \"output\": \"limit\" or \"head_and_tail\" only"));
  }
  return d;
}

}  // namespace velkor::tools
