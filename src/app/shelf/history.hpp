#pragma once
// The conversation as the frontend shows it: chat-history records made from a Session, with the messages
// the system adds for itself left out and the tool calls folded into trace items.

#include <string_view>
#include <vector>

#include "session/session.hpp"
#include "app/ui_records.hpp"

namespace velkor::app::shelf {

// The records of one conversation. Pure; never fails.
std::vector<HistoryMessage> extract_history(const session::Session& session);

// Adds the last turn's user message when neither it nor its images are empty and no user record carries
// exactly its trimmed text yet.
std::vector<HistoryMessage> append_last_turn_user(std::vector<HistoryMessage> records, std::string_view text,
                                                  const std::vector<std::string>& images);

// Version "1.0.0", name "Velkor" and the program's description.
SessionInfo session_info();

}  // namespace velkor::app::shelf
