#include "app/config_file_tree.hpp"

#include "config/config_tree.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::app {

ConfigFileTree ConfigFileTree::read(const std::filesystem::path& path) {
  ConfigFileTree out;
  out.path = path;
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(std::filesystem::status(path, ec)) || ec) return out;
  auto text = read_text_file(path);
  if (!text) {
    out.state = State::Unreadable;
    out.failure = text.error();
    return out;
  }
  auto tree = config::parse_config_text(*text);
  if (!tree) {
    out.state = State::Unparsable;
    out.failure = tree.error();
    return out;
  }
  out.state = State::Read;
  out.tree = std::move(*tree);
  return out;
}

config::AgentModels ConfigFileTree::agent_models() const {
  return tree ? config::agent_models_in(*tree) : config::AgentModels{};
}

config::LastModelLookup ConfigFileTree::last_model() const {
  return [this](std::string_view model) -> std::optional<std::string> {
    return tree ? config::last_model_provider_in(*tree, model) : std::nullopt;
  };
}

const toml::table* ConfigFileTree::table_or_warn(std::string_view tag) const {
  switch (state) {
    case State::Read: return &*tree;
    case State::Unreadable: VLOG_WARN("{} Failed to read providers.toml: {}", tag, failure->to_string()); break;
    case State::Unparsable: VLOG_WARN("{} Failed to parse providers.toml: {}", tag, failure->to_string()); break;
    case State::Missing: break;
  }
  return nullptr;
}

}  // namespace velkor::app
