/*
 * Runs one dictation at a time on a worker thread and also transcribes files and buffers. start()
 * claims the session slot and spawns the worker, which records, recognizes either locally or in
 * the cloud, reports through events and puts the slot back to idle. stop() and cancel() only set
 * flags shared through the slot; the worker polls them between chunks. Files and buffers use the
 * same pipeline and shared recognizer but leave the slot alone.
 */
#include "speech/session.hpp"

#include <pthread.h>

#include <exception>
#include <functional>
#include <system_error>

#include "core/texts.hpp"
#include "speech/resample.hpp"
#include "speech/sherpa_backend.hpp"
#include "speech/speech_fields.hpp"
#include "speech/wav.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::speech {
namespace fs = std::filesystem;

namespace {

std::string_view end_reason(SessionEnd end) {
  switch (end) {
    case SessionEnd::Timeout: return "timeout";
    case SessionEnd::Cancel: return "cancel";
    case SessionEnd::Stop: break;
  }
  return "stop";
}

using Slot = Locked<SessionSlot>;

// The guard is handed to the caller, so the slot stays locked for as long as the caller keeps it.
std::expected<Slot::WriteGuard, std::string> lock_session(Slot& slot) {
  auto guard = slot.lock_checked();
  if (!guard) return std::unexpected("stt session lock poisoned: " + guard.error().to_string());
  return std::move(*guard);
}

// The elapsed time is cut to whole seconds: with a limit of 60 s, 59.9 s counts as 59 and the
// recording goes on.
bool timed_out(const Clock& clock, Clock::Steady::time_point started, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started) >= limit;
}

Json final_payload(const FinalSegment& s) {
  Json j = Json::object();
  j["text"] = s.text;
  j["start_ms"] = static_cast<std::int64_t>(s.start_ms);
  j["end_ms"] = static_cast<std::int64_t>(s.end_ms);
  return j;
}
Json partial_payload(std::string_view text) {
  Json j = Json::object();
  j["text"] = std::string(text);
  return j;
}

// Turns what the pipeline finds into events. It holds only a reference to the emit function, so
// that function must outlive the sink. The count of finals lets the local route see that nothing
// was recognized.
class EventSink final : public Sink {
 public:
  explicit EventSink(const std::function<void(std::string_view, const Json&)>& emit) : emit_(emit) {}
  void on_partial(std::string_view text) override { emit_("stt:partial", partial_payload(text)); }
  void on_final(FinalSegment segment) override {
    ++finals;
    emit_("stt:final", final_payload(segment));
  }
  std::uint64_t finals = 0;

 private:
  const std::function<void(std::string_view, const Json&)>& emit_;
};

// Covers recordings that end without stop(), by the time limit or the end of the audio. After
// stop() the phase is Decoding already and nothing changes.
void set_decoding(Slot& slot) {
  auto guard = slot.lock_checked();
  if (guard && (*guard)->phase == SessionPhase::Recording) (*guard)->phase = SessionPhase::Decoding;
}

std::thread default_spawn(std::function<void()> body) {
  std::thread t(std::move(body));
  pthread_setname_np(t.native_handle(), "stt-session");
  return t;
}

}  // namespace

// The cloud settings are resolved anew at each call and not once here, so the answer is not fixed
// when the program starts.
SpeechDeps program_speech_deps(std::function<void(std::string_view, const Json&)> emit,
                               std::shared_ptr<const config::ConfigSource> source) {
  SpeechDeps deps;
  deps.emit = std::move(emit);
  deps.cloud = [source = std::move(source)] { return cloud::resolve_cloud_config(source); };
  deps.transcribe = [](const cloud::CloudSttConfig& config, std::vector<std::uint8_t> wav) {
    return cloud::transcribe(config, std::move(wav));
  };
  deps.audio = alsa_input();
  return deps;
}

// What a session needs while it runs. Both SpeechSessions and the worker's closure hold it by
// shared pointer, so it stays alive until the last of them is gone.
struct SpeechSessions::Shared {
  SpeechState state;
  SpeechDeps deps;

  void emit(std::string_view event, const Json& payload) const {
    if (deps.emit) deps.emit(event, payload);
  }

  // Records until stop, the session's time limit, the end of the audio or cancel (then `cancelled` is set),
  // handing each chunk at the recognizer's rate to `take`, then stops the capture; Stop or Timeout as the
  // recording ended. Unless cancelled, the chunks the device delivered before it stopped are taken too:
  // a stop comes while the last words still wait in the channel.
  SessionEnd record(AudioChunks& chunks, std::unique_ptr<AudioCapture>& capture, const std::atomic<bool>& stop,
                    const std::atomic<bool>& cancel, std::string_view route, bool& cancelled,
                    const std::function<void(const std::vector<float>&)>& take) {
    // The rate has to be read here, since the capture is destroyed further down. One resampler
    // serves the whole recording, the queued rest included, so its position carries over from
    // chunk to chunk.
    Resampler resampler(capture->sample_rate());
    std::vector<float> chunk16;
    const auto started = deps.clock->now();
    SessionEnd end = SessionEnd::Stop;
    cancelled = cancel.load();
    while (!cancelled) {
      if (stop.load()) break;
      if (timed_out(*deps.clock, started, deps.max_session)) {
        VLOG_INFO("[stt] max session duration reached, auto-stop{}", route);
        end = SessionEnd::Timeout;
        break;
      }
      auto got = chunks.recv_for(kChunkWait);
      if (got) {
        chunk16.clear();
        resampler.process(*got, chunk16);
        take(chunk16);
      } else if (got.error() == RecvError::closed()) {
        break;
      }
      cancelled = cancel.load();
    }
    // This is the caller's own pointer, so the device is released here and not at the end of the
    // session: the decoding or upload that follows runs with the microphone closed.
    capture.reset();
    // A cancel that came after the last look in the loop is caught here but not written to
    // `cancelled`, which is why the callers read the flag again.
    if (cancelled || cancel.load()) return end;
    // The device has stopped: what is queued now is all there is (bounded so, whatever the source).
    for (std::size_t queued = chunks.size(); queued > 0; --queued) {
      auto got = chunks.try_recv();
      if (!got) break;
      chunk16.clear();
      resampler.process(*got, chunk16);
      take(chunk16);
    }
    return end;
  }

  // The local route: recognizes as it records.
  std::expected<SessionEnd, std::string> local_body(const std::atomic<bool>& stop, const std::atomic<bool>& cancel) {
    // All that can fail without the microphone comes before it is opened, so a missing model never
    // starts a recording. The ready event follows the start of the capture: whoever speaks on
    // seeing it is already being recorded.
    auto recognizer = state.cache->get_or_load(true);
    if (!recognizer) return std::unexpected(std::move(recognizer.error()));
    auto paths = state.cache->resolve_paths();
    if (!paths) return std::unexpected(paths.error().to_string());
    auto vad = state.cache->create_detector(*paths);
    if (!vad) return std::unexpected(std::move(vad.error()));
    auto chunks = std::make_shared<AudioChunks>();
    auto capture = deps.audio.start(chunks);
    if (!capture) return std::unexpected(std::move(capture.error()));
    emit("stt:ready", Json(nullptr));
    Pipeline pipeline(std::move(*vad), std::move(*recognizer), *deps.clock);
    EventSink sink(deps.emit);
    bool cancelled = false;
    const SessionEnd end = record(*chunks, *capture, stop, cancel, "", cancelled,
                                  [&pipeline, out = static_cast<Sink*>(&sink)](const std::vector<float>& chunk16) {
                                    pipeline.feed(chunk16, *out);
                                  });
    // What the pipeline still holds is thrown away instead of finished, and the empty partial
    // clears the text shown so far.
    if (cancelled || cancel.load()) {
      pipeline.discard();
      emit("stt:partial", partial_payload(""));
      return SessionEnd::Cancel;
    }
    set_decoding(*state.session);
    // Finishing brings out the speech still held in the pipeline, so the count of finals is
    // complete only after it.
    pipeline.finish(sink);
    // A recording without recognized speech still gives one final event, with an empty segment, so
    // a listener waiting for a result gets one.
    if (sink.finals == 0) sink.on_final(FinalSegment{});
    sink.on_partial("");
    return end;
  }

  // The cloud route: records to the end, then one transcription.
  std::expected<SessionEnd, std::string> cloud_body(const cloud::CloudSttConfig& config, const std::atomic<bool>& stop,
                                                    const std::atomic<bool>& cancel) {
    auto chunks = std::make_shared<AudioChunks>();
    auto capture = deps.audio.start(chunks);
    if (!capture) return std::unexpected(std::move(capture.error()));
    emit("stt:ready", Json(nullptr));
    // Grows for the length of the recording, by 16000 floats or 64 KB a second; the session's time
    // limit bounds it.
    std::vector<float> recording;
    bool cancelled = false;
    const SessionEnd end =
        record(*chunks, *capture, stop, cancel, " (cloud)", cancelled,
               [&](const std::vector<float>& chunk16) { recording.insert(recording.end(), chunk16.begin(), chunk16.end()); });
    // No partial text has to be cleared here, because this route sends none.
    if (cancelled || cancel.load()) return SessionEnd::Cancel;
    set_decoding(*state.session);
    // Without samples there is nothing to send: the session ends normally, with no transcription
    // and no final event.
    if (recording.empty()) return end;
    // Multiplying first keeps the fraction of a second: 24000 samples give 24000 * 1000 / 16000 =
    // 1500 ms, where dividing first would give 1000.
    const auto end_ms = static_cast<std::uint64_t>(recording.size()) * 1000 / kRecognizerRate;
    auto text = deps.transcribe(config, encode_wav_pcm16(recording, kRecognizerRate));
    if (!text) return std::unexpected(std::move(text.error()));
    // The service's answer is taken as one segment that spans the whole recording.
    emit("stt:final", final_payload(FinalSegment{std::string(trim_white_space(*text)), 0, end_ms}));
    return end;
  }

  // The body of the worker thread. An exception that left it would end the program, so both catch
  // clauses turn one into an error event. The order at the end matters: the error event if there
  // is one, then the slot back to idle, then the done event, so that a start() from another thread
  // prompted by that last event is not refused as busy.
  void run(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> cancel,
           std::optional<cloud::CloudSttConfig> cloud_config) {
    // A placeholder that is overwritten unless a body throws; in that case `panicked` decides and
    // its empty message is not sent.
    std::expected<SessionEnd, std::string> outcome = std::unexpected(std::string());
    bool panicked = false;
    try {
      outcome = cloud_config ? cloud_body(*cloud_config, *stop, *cancel) : local_body(*stop, *cancel);
    } catch (const std::exception& e) {
      VLOG_WARN("[stt] session worker threw: {}", e.what());
      panicked = true;
    } catch (...) {
      panicked = true;
    }
    if (panicked) {
      VLOG_WARN("[stt] session failed: worker panicked");
      emit("stt:error", Json{{"message", "stt worker panicked (see stderr)"}, {"recoverable", true}});
    } else if (!outcome) {
      VLOG_WARN("[stt] session failed: {}", outcome.error());
      emit("stt:error", Json{{"message", outcome.error()}, {"recoverable", true}});
    }
    if (auto slot = state.session->lock_checked()) {
      (*slot)->phase = SessionPhase::Idle;
      (*slot)->stop.reset();
      (*slot)->cancel.reset();
    }
    // A failure of either kind is reported as "error"; otherwise the reason is stop, timeout or
    // cancel, as the body returned it.
    const std::string_view reason = !panicked && outcome ? end_reason(*outcome) : std::string_view("error");
    emit("stt:done", Json{{"reason", reason}});
    VLOG_INFO("[stt] session ended (reason={})", reason);
  }
};

SpeechSessions::SpeechSessions(SpeechState state, SpeechDeps deps)
    : shared_(std::make_shared<Shared>(Shared{std::move(state), std::move(deps)})) {
  // start() calls spawn without testing it, so an empty one has to be filled in here.
  if (!shared_->deps.spawn) shared_->deps.spawn = default_spawn;
}

// Cancelling first keeps the join from waiting until a recording reaches its time limit. A step
// already under way in the worker, such as a transcription, is still waited for.
SpeechSessions::~SpeechSessions() {
  (void)cancel();
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable()) worker_.join();
}

// Makes its checks first, then claims the slot, then spawns the worker. The cloud settings are
// read once and handed to the worker, so a session keeps the route it was checked for even if the
// settings change meanwhile.
std::expected<void, std::string> SpeechSessions::start() {
  Shared& s = *shared_;
  std::optional<cloud::CloudSttConfig> cloud_config = s.deps.cloud ? s.deps.cloud() : std::nullopt;
  // In the order the status names them: without a microphone nothing else would help.
  if (!s.deps.audio.has_device || !s.deps.audio.has_device()) return std::unexpected(std::string("no_microphone"));
  if (!cloud_config) {
    if (auto paths = s.state.cache->resolve_paths(); !paths) return std::unexpected(paths.error().to_string());
  }
  // Each session gets flags of its own, shared by the slot and the worker, so setting those of an
  // earlier session cannot end this one.
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto slot = lock_session(*s.state.session);
    if (!slot) return std::unexpected(std::move(slot.error()));
    // The test and the claim happen under one lock, so of two simultaneous calls only one gets
    // past here. The guard is gone before the thread is spawned, as the failure branch below locks
    // the slot again.
    if ((*slot)->phase != SessionPhase::Idle) {
      return std::unexpected("stt_busy: session is " + std::string(phase_name((*slot)->phase)));
    }
    (*slot)->phase = SessionPhase::Recording;
    (*slot)->stop = stop_flag;
    (*slot)->cancel = cancel_flag;
  }
  std::lock_guard lock(worker_mutex_);
  // The previous session has put the slot back to idle: what is left of its thread is its last event.
  if (worker_.joinable()) worker_.join();
  try {
    worker_ = s.deps.spawn([shared = shared_, stop_flag, cancel_flag, cloud_config]() mutable {
      shared->run(std::move(stop_flag), std::move(cancel_flag), std::move(cloud_config));
    });
  } catch (const std::system_error& e) {
    // Without a thread nothing would ever put the slot back: speech would stay busy for good.
    if (auto slot = s.state.session->lock_checked()) {
      (*slot)->phase = SessionPhase::Idle;
      (*slot)->stop.reset();
      (*slot)->cancel.reset();
    }
    return std::unexpected(std::string("failed to spawn stt worker: ") + e.code().message());
  }
  return {};
}

// Sets the flag and returns without waiting; the results arrive as events. The phase changes here
// and not when the worker notices, so the status shows Decoding at once. A second call during
// Decoding succeeds without effect, while one without a session is an error.
std::expected<void, std::string> SpeechSessions::stop() {
  auto slot = lock_session(*shared_->state.session);
  if (!slot) return std::unexpected(std::move(slot.error()));
  switch ((*slot)->phase) {
    case SessionPhase::Idle: return std::unexpected(std::string("stt_idle: no active session"));
    case SessionPhase::Recording:
      if ((*slot)->stop) (*slot)->stop->exchange(true);
      (*slot)->phase = SessionPhase::Decoding;
      break;
    case SessionPhase::Decoding: break;
  }
  return {};
}

std::expected<void, std::string> SpeechSessions::cancel() {
  auto slot = lock_session(*shared_->state.session);
  if (!slot) return std::unexpected(std::move(slot.error()));
  // The cancel flag has to be set before the stop flag. The other way round, the worker could see
  // the stop alone and finish the recording as an ordinary one, with its final text. With no
  // session both pointers are empty and the call succeeds without doing anything.
  if ((*slot)->cancel) (*slot)->cancel->exchange(true);
  if ((*slot)->stop) (*slot)->stop->exchange(true);
  return {};
}

void to_json(Json& j, const SttStatus& s) { j = records::write_record<speech_fields::kSttStatusRec>(s); }

// Gathers every obstacle in `missing` but names only the first as the reason, in the order
// microphone, library, models. With a local route, no microphone and no models, `missing` holds
// "microphone" and "models" while the reason is "no_microphone". A slot that cannot be locked is
// shown as idle.
SttStatus SpeechSessions::status() {
  Shared& s = *shared_;
  std::string phase = "idle";
  if (auto slot = s.state.session->lock_checked()) phase = phase_name((*slot)->phase);
  const auto paths = s.state.cache->resolve_paths();
  const bool microphone = s.deps.audio.has_device && s.deps.audio.has_device();
  const bool cloud = s.deps.cloud && s.deps.cloud().has_value();
  // The cloud recognizer needs neither the library nor the models.
  const std::optional<std::string> library = cloud ? std::nullopt : s.state.cache->library_unavailable();
  const bool models = cloud || paths.has_value();
  SttStatus out{.available = microphone && !library && models, .phase = phase};
  if (!microphone) out.missing.emplace_back("microphone");
  if (library) out.missing.emplace_back("library");
  if (!models) out.missing.emplace_back("models");
  if (!microphone) {
    out.reason = "no_microphone";
  } else if (library) {
    out.reason = "library_missing: " + *library;
  } else if (!models) {
    // Reading the error is valid here: `models` is false only when `paths` holds one.
    out.reason = paths.error().to_string();
  }
  // A file name on Linux can hold any bytes, while JSON text has to be UTF-8.
  if (paths) out.model_dir = sanitize_utf8(paths->dir.native());
  out.version = s.state.cache->version();
  out.engine = cloud ? "cloud" : "local";
  out.cloud_configured = cloud;
  return out;
}

// Does not claim the session slot, so it is not refused while a dictation is running.
std::expected<std::string, std::string> SpeechSessions::recognize_file(const fs::path& path, std::stop_token stop) {
  auto segments = transcribe_wav_segments(*shared_->state.cache, path, *shared_->deps.clock, std::move(stop));
  if (!segments) return std::unexpected(std::move(segments.error()));
  return join_segment_texts(*segments);
}

namespace {

// A pipeline of its own over the shared recognizer, for one file or buffer.
std::expected<Pipeline, std::string> recognition_pipeline(RecognizerCache& cache, const Clock& clock) {
  auto recognizer = cache.get_or_load(true);
  if (!recognizer) return std::unexpected(std::move(recognizer.error()));
  auto paths = cache.resolve_paths();
  if (!paths) return std::unexpected(paths.error().to_string());
  auto vad = cache.create_detector(*paths);
  if (!vad) return std::unexpected(std::move(vad.error()));
  return Pipeline(std::move(*vad), std::move(*recognizer), clock);
}

// 512 samples are 32 ms at 16000 Hz. This is also how much audio is fed between two looks at the
// stop token.
constexpr std::size_t kFeed = 512;

// `samples` in steps of kFeed (the last one shorter); false when `stop` came first.
bool feed_in_steps(Pipeline& pipeline, std::span<const float> samples, Sink& sink, const std::stop_token& stop = {}) {
  for (std::size_t at = 0; at < samples.size(); at += kFeed) {
    if (stop.stop_requested()) return false;
    pipeline.feed(samples.subspan(at, std::min(kFeed, samples.size() - at)), sink);
  }
  // Looks once more, so a stop that came during the last step, or with no samples to feed, is
  // reported too.
  return !stop.stop_requested();
}

std::string recognition_cancelled() { return render(TextCode::SttRecognitionCancelled); }

}  // namespace

std::expected<std::vector<FinalSegment>, std::string> transcribe_samples(RecognizerCache& cache,
                                                                         std::span<const float> samples,
                                                                         std::uint32_t rate, const Clock& clock) {
  // Refusing comes before the recognizer is loaded and memory is reserved. It also rules out a
  // rate of 0 for the resampler.
  if (std::string refusal = recognition_refusal(samples.size(), rate); !refusal.empty()) {
    return std::unexpected(std::move(refusal));
  }
  auto pipeline = recognition_pipeline(cache, clock);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  std::vector<float> resampled;
  resampled.reserve(resampled_length(samples.size(), rate));
  Resampler(rate).process(samples, resampled);
  SegmentSink sink;
  // No stop token is passed, so this always runs to the end and its result can be ignored.
  feed_in_steps(*pipeline, resampled, sink);
  pipeline->finish(sink);
  // A member of a local object is not moved out by a plain return, so without std::move the
  // segments would be copied.
  return std::move(sink.segments);
}

std::expected<std::vector<FinalSegment>, std::string> transcribe_wav_segments(RecognizerCache& cache, const fs::path& path,
                                                                              const Clock& clock,
                                                                              std::stop_token stop) {
  // The file is read and resampled a window at a time into one pipeline: the segments' times count from
  // the start of the file however long it is, and a recording of hours is never held whole.
  auto wav = WavStream::open(path);
  if (!wav) return std::unexpected(std::move(wav.error()));
  auto pipeline = recognition_pipeline(cache, clock);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  Resampler resampler(wav->sample_rate());
  SegmentSink sink;
  std::vector<float> window;
  std::vector<float> pending;  // resampled, less than one step left over from the last window
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(recognition_cancelled());
    if (auto got = wav->next(window); !got) return std::unexpected(std::move(got.error()));
    // An empty window marks the end of the file.
    if (window.empty()) break;
    resampler.process(window, pending);
    // Only whole steps are fed, so the cuts fall at multiples of 512 samples from the start of the
    // file wherever the windows end. With 1000 samples pending, 512 are fed and 488 stay; the next
    // window is appended behind them.
    const std::size_t whole = pending.size() / kFeed * kFeed;
    if (!feed_in_steps(*pipeline, std::span<const float>(pending).first(whole), sink, stop)) {
      return std::unexpected(recognition_cancelled());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
  }
  // The rest is shorter than one step and may be empty. It must be fed before finish(), or the end
  // of the file would be lost.
  if (!feed_in_steps(*pipeline, pending, sink, stop)) return std::unexpected(recognition_cancelled());
  pipeline->finish(sink);
  // A stop that came while the pipeline was finishing still counts: the segments are dropped and
  // the caller gets the cancelled reason.
  if (stop.stop_requested()) return std::unexpected(recognition_cancelled());
  return std::move(sink.segments);
}

// Line feeds stand only between texts: "a" and "b" give "a\nb", and no segments give an empty
// string. A segment with empty text still keeps its line.
std::string join_segment_texts(const std::vector<FinalSegment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '\n';
    out += segments[i].text;
  }
  return out;
}

}  // namespace velkor::speech
