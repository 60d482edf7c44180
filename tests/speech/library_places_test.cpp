// Where the program finds the offline speech library: beside itself, else in the speech model folder, as a
// user who unpacks the library next to the downloaded models has it. The library here is the scripted
// stand-in the window tests load (tests/speech/scripted_library), opened by the real loader.

#include <gtest/gtest.h>

#include "speech/engine.hpp"
#include "speech/mic.hpp"
#include "speech/session.hpp"
#include "speech/state.hpp"
#include "speech/sherpa_backend.hpp"
#include "support/temp_env.hpp"

namespace velkor::speech {
namespace {

namespace fs = std::filesystem;

const fs::path kScripted = VELKOR_SCRIPTED_SPEECH_LIBRARY;

// A model folder holding the three model files, the script being the model file.
fs::path model_folder(const velkor::testing::TempDir& dir) {
  dir.write("models/model.int8.onnx", "partial 你好\nfinal 你好世界。\n");
  dir.write("models/tokens.txt", "t");
  dir.write("models/silero_vad.onnx", "v");
  return dir / "models";
}

TEST(SpeechLibraryPlaces, TheSpeechModelFolderIsLookedAtAfterTheProgramsOwn) {
  ASSERT_TRUE(fs::exists(kScripted)) << kScripted;
  velkor::testing::TempHome home;
  const fs::path models = model_folder(home.dir());
  home.env().set(kSttModelsDirEnv, models.string());
  const auto places = sherpa_library_places();
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0], default_sherpa_library());
  EXPECT_EQ(places[1], models / kSherpaLibraryName);

  // Nothing at either place: the creation says where it looked and what to do.
  auto backend = lazy_sherpa_backend();
  auto missing = backend->create_detector({{}, {}, models / kVadFile, models});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "speech library unavailable: no libsherpa-onnx-c-api.so at " + places[0].string() + ", " +
                                 places[1].string() + "; put the offline speech library there");

  // Put in place later, the library is found at the next use.
  fs::copy_file(kScripted, models / kSherpaLibraryName);
  EXPECT_EQ(backend->version(), "scripted");
  auto recognizer = backend->create_recognizer(*resolve_stt_paths(), true);
  ASSERT_TRUE(recognizer) << recognizer.error();
  const std::vector<float> samples(1600, 0.0F);
  EXPECT_EQ((*recognizer)->recognize(samples), "你好世界。") << "a decode outside speech answers the final text";
}

// Models in the working directory's models/stt are used as data, but a library there is never run: the
// program may be started in any folder, one a download or an archive filled.
TEST(SpeechLibraryPlaces, NeverTheWorkingDirectorysModelFolder) {
  velkor::testing::TempHome home;  // the working directory is its work folder, no model folder named
  home.dir().write("work/models/stt/model.int8.onnx", "partial a\nfinal b\n");
  home.dir().write("work/models/stt/tokens.txt", "t");
  home.dir().write("work/models/stt/silero_vad.onnx", "v");
  fs::copy_file(kScripted, home.work() / "models/stt" / kSherpaLibraryName);
  auto models = resolve_stt_paths();
  ASSERT_TRUE(models) << models.error().to_string();
  EXPECT_EQ(fs::canonical(models->dir), fs::canonical(home.work() / "models/stt")) << "the models themselves are found";
  EXPECT_EQ(sherpa_library_places(), std::vector<fs::path>{default_sherpa_library()});
  EXPECT_FALSE(lazy_sherpa_backend()->version()) << "the library there is not loaded";
}

TEST(SpeechLibraryPlaces, TheFirstPlaceHoldingALibraryIsTheOneOpened) {
  velkor::testing::TempDir dir;
  const fs::path models = model_folder(dir);
  fs::create_directories(dir / "broken");
  dir.write("broken/libsherpa-onnx-c-api.so", "not a library");
  fs::copy_file(kScripted, dir / "good.so");
  // An absent place is passed over; a place holding something that does not load is the answer.
  auto backend = lazy_sherpa_backend([&] {
    return std::vector<fs::path>{dir / "absent.so", dir / "broken/libsherpa-onnx-c-api.so", dir / "good.so"};
  });
  auto refused = backend->create_detector({{}, {}, models / kVadFile, models});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("speech library unavailable: ")) << refused.error();
  EXPECT_NE(refused.error().find("broken/libsherpa-onnx-c-api.so"), std::string::npos) << refused.error();

  auto good = lazy_sherpa_backend([&] { return std::vector<fs::path>{dir / "absent.so", dir / "good.so"}; });
  auto detector = good->create_detector({{}, {}, models / kVadFile, models});
  ASSERT_TRUE(detector) << detector.error();
  // The scripted detector hears a loud stretch as speech and closes it after 0.3 s of quiet.
  std::vector<float> audio(1600, 0.0F);
  audio.insert(audio.end(), 3200, 0.5F);
  audio.insert(audio.end(), 4800, 0.0F);
  (*detector)->accept(audio);
  EXPECT_FALSE((*detector)->detected());
  auto segment = (*detector)->pop_front();
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->start, 1600u);
  EXPECT_EQ(segment->samples.size(), 3200u);
  EXPECT_FALSE((*detector)->pop_front());
}

// The status over the real parts a user's machine has or lacks: an ALSA device (the null plugin records
// silence; a name no configuration defines is no microphone), the real loader with or without the library at
// its place, and the model folder a download fills. The reason names the first part that blocks; only when
// the models are all that is lacking does it begin "model_missing", so the window offers the download only
// then, naming the folder the download fills.
TEST(SpeechLibraryPlaces, StatusNamesEveryMissingPartInOrder) {
  ASSERT_TRUE(fs::exists(kScripted)) << kScripted;
  velkor::testing::TempDir dir;
  const fs::path download = dir / "share" / "velkor" / "models" / "stt";
  const fs::path no_library = dir / "nowhere" / kSherpaLibraryName;
  struct Case {
    const char* name;
    bool mic, library, models;
    std::vector<std::string> missing;
    std::string reason_start;
  } cases[] = {
      {"nothing", false, false, false, {"microphone", "library", "models"}, "no_microphone"},
      {"no microphone", false, true, true, {"microphone"}, "no_microphone"},
      {"no library", true, false, false, {"library", "models"}, "library_missing: speech library unavailable: no "},
      {"no models", true, true, false, {"models"}, "model_missing: model.int8.onnx not found in " + download.string()},
      {"everything", true, true, true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(download);
    if (c.models) {
      for (const char* f : {kModelFile, kTokensFile, kVadFile}) dir.write(fs::path("share/velkor/models/stt") / f, "x");
    }
    const fs::path library = c.library ? kScripted : no_library;
    auto cache = std::make_shared<RecognizerCache>(lazy_sherpa_backend([library] { return std::vector<fs::path>{library}; }),
                                                   [&dir] {
                                                     SttLookup lookup;
                                                     lookup.data_dir = dir / "share";
                                                     lookup.exe_dir = dir / "program";
                                                     return lookup;
                                                   });
    SpeechDeps deps;
    deps.audio = c.mic ? alsa_input("velkor_null_mic", std::string("pcm.velkor_null_mic { type null }\n"))
                       : alsa_input("velkor_absent_device", std::string("pcm.other { type null }\n"));
    SpeechSessions sessions(SpeechState(cache), std::move(deps));
    const SttStatus status = sessions.status();
    EXPECT_EQ(status.missing, c.missing);
    EXPECT_EQ(status.available, c.missing.empty());
    // The library's reason goes on with the loader's own text (where it looked); the others are whole.
    const std::string reason = status.reason.value_or("");
    if (c.library || !c.mic) {
      EXPECT_EQ(reason, c.reason_start);
    } else {
      EXPECT_TRUE(reason.starts_with(c.reason_start) && reason.find(no_library.string()) != std::string::npos) << reason;
    }
    if (!c.mic) {
      EXPECT_EQ(sessions.start().error(), "no_microphone");
    }
  }
}

}  // namespace
}  // namespace velkor::speech
