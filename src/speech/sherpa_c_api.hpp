#pragma once
// The C declarations of the sherpa-onnx library's release that the speech backend calls (checked against the
// offsets its configuration readers use: the SenseVoice member at byte 0xa0 of the model configuration).
// Only the leading members that the speech code sets are spelled out; every configuration is followed by
// zeroed room, because later releases append members (new model kinds) and the library reads a zero member
// as "not set". Shared by the loader and the scripted library the window tests put in its place.

#include <cstdint>

extern "C" {
struct SherpaFeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};
struct SherpaTransducerConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SherpaOneModel {
  const char* model;
};
struct SherpaWhisperConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};
struct SherpaSenseVoiceConfig {
  const char* model;
  const char* language;
  std::int32_t use_itn;
};
// The model configuration up to the SenseVoice member, then room for the members of newer model kinds.
// The recognizer configuration's own members (language model, decoding method, hot words, rules) come
// after that growing member and so at an offset that differs between releases: they are left zero, which
// the library reads as no language model, greedy search, no hot words and no rules.
struct SherpaOfflineModelConfig {
  SherpaTransducerConfig transducer;
  SherpaOneModel paraformer;
  SherpaOneModel nemo_ctc;
  SherpaWhisperConfig whisper;
  SherpaOneModel tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaSenseVoiceConfig sense_voice;
};
struct SherpaOfflineRecognizerConfig {
  SherpaFeatureConfig feat_config;
  SherpaOfflineModelConfig model_config;
  unsigned char room[4096];
};
struct SherpaRecognizerResult {
  const char* text;
};
struct SherpaSileroConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  std::int32_t window_size;
  float max_speech_duration;
};
struct SherpaVadConfig {
  SherpaSileroConfig silero_vad;
  std::int32_t sample_rate;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  unsigned char room[1024];
};
struct SherpaSpeechSegment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};
}
