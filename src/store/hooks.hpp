#pragma once
// What the store asks of the rest of the program: the sentence embedder, the active custom agent, the
// active project and the preferences' project folders. Start-up installs the real services on the process
// database; each function may be left empty, which reads as "none available".

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::store {

// The sentence embedder as the store uses it. Vectors are unit length (L2-normalised).
class SentenceEmbedder {
 public:
  virtual ~SentenceEmbedder() = default;
  // With `query` set the model's retrieval instruction goes in front of the text; the error is the
  // embedder's own text.
  [[nodiscard]] virtual std::expected<std::vector<float>, std::string> embed_inner(std::string_view text, bool query) = 0;
};

// The active project: its tag and its directory as the preferences hold it.
struct ActiveProject {
  std::string tag;
  std::string dir;
};

// The preferences' project folders that the project back-fill looks at.
struct ProjectPreferences {
  std::vector<std::string> bookmark_paths;  // every bookmark, archived ones included, in list order
  std::string project_dir;
};

struct StoreHooks {
  // The process-wide embedder; may block on its first call while the model loads. Empty result: none.
  std::function<std::shared_ptr<SentenceEmbedder>()> embedder;
  std::function<std::optional<std::string>()> current_custom_agent_id;
  std::function<std::optional<ActiveProject>()> active_project;
  // The first candidate whose derived project tag equals `tag`.
  std::function<std::optional<std::string>(std::string_view tag, const std::vector<std::string>& candidates)>
      dir_for_project_tag;
  std::function<ProjectPreferences()> load_project_preferences;

  std::shared_ptr<SentenceEmbedder> get_embedder() const { return embedder ? embedder() : nullptr; }
  std::optional<std::string> custom_agent_id() const {
    return current_custom_agent_id ? current_custom_agent_id() : std::nullopt;
  }
  std::optional<ActiveProject> project() const { return active_project ? active_project() : std::nullopt; }
  std::optional<std::string> project_tag() const {
    auto p = project();
    if (!p) return std::nullopt;
    return p->tag;
  }
};

}  // namespace velkor::store
