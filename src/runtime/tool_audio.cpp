#include "runtime/tool_audio.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "core/texts.hpp"
#include "session/media.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::runtime {

namespace {

// The media type of a data URL ("data:<type>;base64,..."), or "unknown".
std::string_view media_type(std::string_view url) {
  if (!url.starts_with("data:")) return "unknown";
  url.remove_prefix(5);
  const auto end = url.find_first_of(";,");
  const std::string_view type = url.substr(0, end);
  return type.empty() ? std::string_view("unknown") : type;
}

// The decoded size the Base64 text of a data URL stands for (an upper estimate before decoding).
std::size_t decoded_size_bound(std::string_view url) {
  const auto comma = url.find(',');
  const std::size_t text = comma == std::string_view::npos ? url.size() : url.size() - comma - 1;
  return text / 4 * 3 + 3;
}

// A clip saved, or the note that says why it was not.
struct SavedClip {
  std::string type;
  std::optional<std::filesystem::path> path;
  std::string note;  // when not saved
};

SavedClip save_clip(const std::string& clip, session::MediaFolder* media) {
  SavedClip out{sanitize_utf8(std::string(media_type(clip))), std::nullopt, {}};
  if (decoded_size_bound(clip) > kMaxSavedToolAudioBytes + 3) {
    out.note = fmt::format("[🎤 工具返回的音频（{}）超过 {} 字节，未保存]", out.type, kMaxSavedToolAudioBytes);
  } else if (media == nullptr) {
    out.note = fmt::format("[🎤 工具返回的音频（{}）未能保存: 没有媒体文件夹]", out.type);
  } else if (auto saved = media->save_raw(clip, "audio"); !saved) {
    VLOG_WARN("[tool_audio] a tool's audio was not saved: {}", saved.error());
    out.note = fmt::format("[🎤 工具返回的音频（{}）未能保存: {}]", out.type, saved.error());
  } else {
    out.path = std::move(*saved);
  }
  return out;
}

// Named once every clip of the batch is saved: the folder keeps to its size by removing the files used
// longest ago, so a later clip can push out an earlier one, and a file that is gone is not named.
std::string note_for(const SavedClip& clip) {
  if (!clip.path) return clip.note;
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(*clip.path, ec);
  if (ec) {
    VLOG_WARN("[tool_audio] a tool's audio left the media folder before it was named: {}", clip.path->native());
    return render(TextCode::ToolAudioPushedOut, {clip.type});
  }
  const std::string path = sanitize_utf8(clip.path->native());
  return fmt::format("[🎤 工具返回的音频已保存至: {}（{}，{} 字节）。当前模型无法直接收听；需要其内容时调用 {}，input 填该路径，转写为文字]",
                     path, clip.type, bytes, kTranscribeTool);
}

}  // namespace

std::vector<session::ContentBlock> tool_audio_blocks(const std::vector<std::string>& clips) {
  std::vector<session::ContentBlock> blocks;
  blocks.reserve(clips.size() + 1);
  blocks.push_back(session::ContentBlock::text(std::string(kToolAudioText)));
  for (const auto& clip : clips) blocks.push_back(session::ContentBlock::audio(clip));
  return blocks;
}

std::string tool_audio_notes(const std::vector<std::string>& clips, session::MediaFolder* media) {
  std::vector<SavedClip> saved;
  saved.reserve(clips.size());
  for (const auto& clip : clips) saved.push_back(save_clip(clip, media));
  std::string out;
  for (const auto& clip : saved) {
    if (!out.empty()) out += '\n';
    out += note_for(clip);
  }
  return out;
}

}  // namespace velkor::runtime
