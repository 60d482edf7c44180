#pragma once
// What the store keeps with a pooled connection between uses: values read from the database that many
// searches ask for again, each with the change stamp it was read at, so a value is used only while nothing
// changed the database since. Internal to the store.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace velkor::store {

struct ConnectionMemo {
  // The sessions of one project, sorted (project_sessions in memory_query.hpp).
  struct ProjectSessions {
    Connection::ChangeStamp stamp;
    std::string project_tag;
    std::shared_ptr<const std::vector<std::string>> sessions;
  };
  std::optional<ProjectSessions> project_sessions;
};

}  // namespace velkor::store
