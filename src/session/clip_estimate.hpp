#pragma once
// What a sound clip in a conversation counts for in the token estimate. Its data URL's bytes stand for
// sound, not text: a few seconds of WAV pass for hundreds of thousands of tokens by their Base64 alone.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::session {

// The note a model that does not hear sound is sent in a clip's place ("[🎤 用户附带音频，已保存至: {path}]"),
// with the path of a file in the media folder: under 256 bytes.
inline constexpr std::uint64_t kClipNoteTokens = 64;
// The most a provider bills for one second of sound sent to a model that hears it.
inline constexpr std::uint64_t kSoundTokensPerSecond = 32;
// The fewest bytes a second of a WAV or MP3 clip takes when its header does not say (8 kbit/s, the lowest
// MP3 bit rate), so the length it stands for is never less than the clip's.
inline constexpr std::uint64_t kFewestClipBytesPerSecond = 1000;

// The bytes a second of the clip of `data_url` takes, as its header says: a WAV's byte rate, an MP3's bit
// rate of its first frame (after an ID3v2 tag). None for another format or a header that says nothing.
std::optional<std::uint64_t> clip_bytes_per_second(std::string_view data_url);

// The tokens the clip of `data_url` counts for: the note, for a clip that can only be sent as a file; for
// a WAV or MP3 clip, which a model that hears sound is sent as sound, at least its length in seconds at
// kSoundTokensPerSecond (the length from its header, else at kFewestClipBytesPerSecond).
std::uint64_t clip_token_estimate(std::string_view data_url);

}  // namespace velkor::session
