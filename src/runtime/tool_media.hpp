#pragma once
// The pictures and sound clips the tools of one batch returned, as every agent loop hands them to its
// model. Tool results are text in every wire protocol, so the media are kept out of them and follow the
// batch's last result as messages of the program's own: the model sees the pictures as it sees pictures
// the user attaches (or, without sight, reads where they were saved), and hears the clips when its wire
// carries sound (otherwise reads where they were saved).

#include <string>
#include <vector>

#include "core/tool_types.hpp"

namespace velkor::session {
class MediaFolder;
class Session;
}  // namespace velkor::session

namespace velkor::runtime {

class ToolMedia {
 public:
  // Moves the result's pictures and clips here: the result, as the step records keep it, holds its text.
  void take(ToolResult& result);

  // Appends what the batch returned to `session`, after its results, and starts the next batch empty.
  // `hears_audio`: the model takes the clips through its wire; the others are saved into `media` (null:
  // none, so they are reported as not saved).
  void hand_on(session::Session& session, bool hears_audio, session::MediaFolder* media);

 private:
  std::vector<std::string> images_;
  std::vector<std::string> audio_;
};

}  // namespace velkor::runtime
