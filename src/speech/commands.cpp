#include "speech/commands.hpp"

#include <exception>
#include <stop_token>

#include "core/command_registry.hpp"
#include "core/texts.hpp"
#include "speech/service.hpp"

namespace velkor::speech {

namespace {
struct RecognizeFileArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &RecognizeFileArgs::path)};
};
}  // namespace

void register_speech_commands(CommandRegistry& registry, std::shared_ptr<SpeechService> speech) {
  // The handlers share the service: its threads are joined once the last of them is gone.
  std::shared_ptr<SpeechSessions> sessions(speech, &speech->sessions());
  std::shared_ptr<SttDownloads> downloads(speech, &speech->downloads());
  registry.add_typed<NoArgs>("stt_start", [sessions](NoArgs) { return sessions->start(); });
  registry.add_typed<NoArgs>("stt_stop", [sessions](NoArgs) { return sessions->stop(); });
  registry.add_typed<NoArgs>("stt_cancel", [sessions](NoArgs) { return sessions->cancel(); });
  registry.add_typed<NoArgs>("stt_status", [sessions](NoArgs) { return sessions->status(); });
  registry.add_typed<RecognizeFileArgs>(
      "stt_recognize_file",
      [sessions](RecognizeFileArgs a, std::stop_token stop) -> std::expected<std::string, std::string> {
        try {
          auto heard = sessions->recognize_file(a.path, stop);
          // A call stopped by its caller did not complete: its task failed, with the recognition's reason.
          if (!heard && stop.stop_requested()) {
            return std::unexpected(render(TextCode::SttFileTaskFailed, {heard.error()}));
          }
          return heard;
        } catch (const std::exception& e) {
          return std::unexpected(render(TextCode::SttFileTaskFailed, {e.what()}));
        }
      });
  registry.add_typed<NoArgs>("stt_download_model", [downloads](NoArgs) { return downloads->start(); });
}

}  // namespace velkor::speech
