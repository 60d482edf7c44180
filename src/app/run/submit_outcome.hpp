#pragma once
// What became of one submitted message, as every entry (window, phone, relay) reads it: each maps these
// codes to its own protocol and none of them looks at the texts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/ui_records.hpp"

namespace velkor::app::run {

enum class SubmitResult : std::uint8_t {
  Ran,          // a run started and ended; the reply is its answer (a failed turn too)
  Repeated,     // the same sending came again right after: answered without a run
  Appended,     // joined the running round: queued for its next step, or the paused round's answer
  NotAppended,  // came while a round was running and was not taken; `not_appended` says why
};

enum class NotAppendedReason : std::uint8_t {
  None,
  DuplicateOfMain,  // repeats the running round's main instruction
  ImagesOnly,       // no text, only images: a running round cannot take images
};

// The stage of the round a message found as it came.
enum class RoundStage : std::uint8_t { Idle, Running, Finalizing };

// Where an appended message went.
enum class AppendRoute : std::uint8_t { None, Queue, PauseAnswer };

struct SubmitOutcome {
  SubmitResult result = SubmitResult::Ran;
  // The answer as the window's command gives it (for Appended and NotAppended alike: success, the message's
  // text, appended).
  ProcessInputResponse reply;
  // Appended and NotAppended: the message's text as it came.
  std::string text;
  AppendRoute route = AppendRoute::None;
  NotAppendedReason not_appended = NotAppendedReason::None;
  // The message carried images the running round did not take.
  bool images_dropped = false;
  // Appended: the message found the stage idle but lost the start to a run that began meanwhile.
  bool joined = false;
  // Repeated: a repeat that finds a round running or finishing was not run either.
  RoundStage found = RoundStage::Idle;
};

enum class SubmitRefusal : std::uint8_t {
  Empty,                // no text and no image
  Finalizing,           // the round is finishing: nothing joins it and nothing new starts yet
  Busy,                 // another run claimed the execution as this one was about to start, or holds the stage
                        // the run service lent it (a refine, a plugin's chat)
  GateRefused,          // the automation gate did not admit the run
  Stopping,             // the application is stopping
  WorkflowUnavailable,  // the workflow mode was asked for and this build has no workflow engine
  ConfigUnreadable,     // the model configuration could not be loaded
  RunFailed,            // the run began and ended in an error of its own
  AnswerTimedOut,       // the run did not end within the answer bound and goes on in the background
};

struct SubmitError {
  SubmitRefusal code = SubmitRefusal::RunFailed;
  // The text the user reads (the window shows it as the command's error).
  std::string text;
  // Empty: the stage of the round the message found.
  RoundStage found = RoundStage::Idle;
};

using Submitted = std::expected<SubmitOutcome, SubmitError>;

std::string_view submit_refusal_name(SubmitRefusal code);

}  // namespace velkor::app::run
