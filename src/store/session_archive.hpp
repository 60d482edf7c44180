#pragma once
// Conversations the user archived out of the conversation list. Archiving keeps the row and the whole
// snapshot (nothing the user wrote is lost); it only takes the conversation out of the start-up warm-up,
// the resume candidate and the switch. The mark is a row of `session_archive` (session id, RFC 3339 time).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/session.hpp"

namespace velkor::store {

// Stamps the row archived; false when no row has the id.
[[nodiscard]] Result<bool> mark_session_archived(Database& db, std::string_view id);
[[nodiscard]] Result<bool> is_session_archived(Database& db, std::string_view id);
// The snapshot of a conversation that is not archived.
[[nodiscard]] Result<std::optional<SessionSnapshot>> get_live_snapshot(Database& db, std::string_view id);
// list_snapshots_per_project_with_conn and latest_snapshot_with_conn without the archived conversations,
// so that archived ones take no place in a project's share.
[[nodiscard]] Result<std::vector<SnapshotListing>> list_live_snapshots_per_project_with_conn(PoolGuard& conn,
                                                                                          std::int64_t per_project);
[[nodiscard]] Result<std::optional<SessionSnapshot>> latest_live_snapshot_with_conn(PoolGuard& conn);

}  // namespace velkor::store
