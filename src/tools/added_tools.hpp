#pragma once
// Tools that appear while the application runs: an MCP server's tools once the server has started, a
// plugin's tools once it is installed. They are published by source into the one set the services share;
// every registry built on those services takes them in when it takes its next snapshot (a model request,
// a workflow run, the tool list), so what appears later is seen without rebuilding any registry.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/tool_def.hpp"

namespace velkor::tools {

class AddedTools {
 public:
  struct Snapshot {
    std::uint64_t version = 0;  // 0: nothing was ever published
    std::shared_ptr<const std::vector<ToolDef>> tools;  // by source name, then in publishing order
  };

  AddedTools();

  // Replaces the tools `source` published before (an empty list withdraws them).
  void publish(const std::string& source, std::vector<ToolDef> tools);
  Snapshot current() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ToolDef>> by_source_;  // guarded by mutex_
  Snapshot current_;                                       // guarded by mutex_
};

}  // namespace velkor::tools
