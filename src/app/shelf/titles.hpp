#pragma once
// The title and preview a conversation shows in the conversation list when the user gave it no title.
// Both pass through the credential mask, so a key pasted into a chat never becomes a stored title or a
// preview on screen.

#include <cstddef>
#include <string>
#include <string_view>

#include "session/session.hpp"

namespace velkor::app::shelf {

inline constexpr std::size_t kTitleChars = 30;
inline constexpr std::size_t kPreviewChars = 400;
// Titles the user types are refused beyond this many characters.
inline constexpr std::size_t kUserTitleMaxChars = 60;

// The latest user message that is neither internal, a bracketed notice, nor the refine instruction;
// masked, then cut to 30 characters. Empty when none qualifies.
std::string derive_title(const session::Session& session);
// The latest visible assistant text, else the latest title-worthy user text, else (refined sessions only)
// the distilled summary without its heading; masked and cut to 400 characters.
std::string derive_preview(const session::Session& session);
// Replaces credential-like tokens by "***": a token is a run of letters, digits, '-', '.' and '_'; it is
// masked when it starts with a well-known key prefix or the bearer scheme word (any case), or when it is
// ASCII and 32 bytes or longer.
std::string sanitize_preview(std::string_view text);
// The first `max` characters followed by "…" when the text is longer; else the text.
std::string truncate_chars(std::string_view text, std::size_t max);

}  // namespace velkor::app::shelf
