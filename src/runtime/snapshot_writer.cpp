/*
 * Decides on each write whether to add to the stored snapshot or replace it. The decision compares
 * what the session has now with the StoredText record of the last whole write, which both paths
 * update for the next call.
 */
#include "runtime/snapshot_writer.hpp"

#include "session/session.hpp"
#include "store/session.hpp"

namespace velkor::runtime {

Status SnapshotWriter::write(store::Database& db, const session::Session& session, std::string_view mode) const {
  return session.with_stored_text([&](std::optional<session::Session::StoredText>& stored) -> Status {
    session::Session::TextAddition a = session.take_text_addition();
    // With a base of 100000 bytes and 30000 already added, 15000 more are appended (45000 of at
    // most 50000); a further 6000 would make 51000 and cause a whole write. The base size, hash
    // and cut stay those of the last whole text.
    if (stored && stored->id == session.id && stored->mode == mode && stored->head == a.head && a.kept != 0 &&
        a.kept == stored->messages_size && stored->base_size >= kWholeBelow &&
        stored->added_bytes + a.added.size() + a.tail.size() <= stored->base_size / 2) {
      const store::SnapshotAddition addition{.base_size = stored->base_size,
                                             .base_hash = stored->base_hash,
                                             .cut = stored->cut,
                                             .added = a.added,
                                             .suffix = a.tail};
      if (store::append_snapshot(db, session.id, addition)) {
        stored->messages_size = a.messages_size;
        stored->added_bytes += a.added.size() + a.tail.size();
        return {};
      }
      // Not added (another writer stored the conversation whole since, or the write failed): written whole.
    }
    // Cleared before the write, so that after a failed upsert the next call finds no record and
    // writes the whole text again.
    stored.reset();
    const std::string text = session.to_json_text();
    if (Status st = store::upsert_snapshot(db, session.id, mode, text); !st) return st;
    stored = session::Session::StoredText{.id = session.id,
                                          .mode = std::string(mode),
                                          .head = std::move(a.head),
                                          .base_size = text.size(),
                                          .base_hash = store::snapshot_hash(text),
                                          .cut = text.size() - a.tail.size(),
                                          .messages_size = a.messages_size,
                                          .added_bytes = 0};
    return {};
  });
}

}  // namespace velkor::runtime
