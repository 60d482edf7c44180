// Hostile sizes against the readers and tools that once took quadratic time or memory: text tool calls in
// a long reply, the Diff tool on texts whose every line differs, the Edit tool's matching of a long
// needle, ignore patterns of many "**" on deep paths, image headers declaring a huge canvas, the JSON
// reader on deep nesting and on wide objects, the TOML team file, pages of many attributes, WAV files and
// pictures at 1, 4 and 16 MB. Each case runs at growing input sizes and prints its time per run and, as the
// counter peak_MiB, the most memory one run took (measured in a forked child, so cases do not mix).
// Then the hostile files of the model interpreter, the window's PDF rendering and MCP servers: model files
// whose nodes fold at load (the crafted files of the onnx_graph fuzz corpus), pages of 100,000 to 400,000
// drawing operators as pdf.js builds them in the worker the window hands a document to, and a line of 5 to
// 50 MB of noise on an MCP server's output before its answer, our client beside the official TypeScript
// client (@modelcontextprotocol/sdk) in the same run. Last, small files that unfold into gigabytes, each
// through its reader (a PNG, an .ods, an .xlsx, a deck, a PDF read here, a server list of aliases), and
// hostile pages of 5 MiB read as web_extract reads them, beside Readability over jsdom on the same page.
//
//   build/bench/velkor_bench_hostile      (npm ci in tests/npm/mcp-servers and frontend first)
// Counters: peak_MiB (peak resident memory of one run above the process's own), bytes/s of input;
// folded_MiB and madds (what folding at load held and spent), operators.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <onnx/onnx_pb.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/stream_processing.hpp"
#include "core/bounded_json.hpp"
#include "file_tools/edit_match.hpp"
#include "file_tools/file_diff.hpp"
#include "file_tools/handlers.hpp"
#include "file_tools/ignore_rules.hpp"
#include "file_tools/tool_support.hpp"
#include "handoff/team_toml.hpp"
#include "imaging/codec.hpp"
#include "knowledge/scanner.hpp"
#include "mcp/client.hpp"
#include "mcp/config.hpp"
#include "mcp/wire.hpp"
#include "office/document_reader.hpp"
#include "office/office_bombs.hpp"
#include "office/spreadsheet.hpp"
#include "perception/cpu_graph.hpp"
#include "utils/process.hpp"
#include "session/media.hpp"
#include "speech/resample.hpp"
#include "speech/wav.hpp"
#include "text/image_bombs.hpp"
#include "support/unfolding_inputs.hpp"
#include "text/image_limits.hpp"
#include "web_tools/page_text.hpp"
#include "web_tools/readable.hpp"

namespace {

// A "Name:  123 kB" line of /proc/self/status, in KiB (0 when it is not there).
long status_kib(const char* name) {
  long kib = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const std::size_t n = std::strlen(name);
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
        kib = std::atol(line + n + 1);
        break;
      }
    }
    std::fclose(f);
  }
  return kib;
}

// Runs `work` once in a child process and answers the most memory it held above what it started with: the
// child gives back what the parent freed (else the work would reuse pages already resident and read as
// almost free), starts the kernel's high-water mark again, and reads it once the work is done.
double peak_mib(const std::function<void()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const long start = status_kib("VmRSS");
    work();
    const long grown = status_kib("VmHWM") - start;
    if (::write(pipe_fds[1], &grown, sizeof grown) != sizeof grown) _exit(1);
    _exit(0);
  }
  ::close(pipe_fds[1]);
  long grown = -1024;
  const bool read = ::read(pipe_fds[0], &grown, sizeof grown) == sizeof grown;
  ::close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !read) return -1;
  return static_cast<double>(grown) / 1024.0;
}

void report(benchmark::State& state, std::size_t bytes, const std::function<void()>& work) {
  state.counters["peak_MiB"] = peak_mib(work);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : velkor::file_tools::split_lines(text)) out.emplace_back(l);
  return out;
}

// A reply of `MiB` megabytes made of tool calls written as text (0.6 / 2.5 / 8.2 s for 1 / 2 / 4 MB when
// each block was searched from the start and erased in place).
void BM_TextToolCalls(benchmark::State& state) {
  std::string reply;
  while (reply.size() < static_cast<std::size_t>(state.range(0)) << 20)
    reply += "some words <tool_call>{\"name\":\"Read\",\"arguments\":{\"path\":\"/a\"}}</tool_call>\n";
  const auto run = [&] { benchmark::DoNotOptimize(velkor::agent::extract_tool_calls_from_text_with_tags(reply, {})); };
  for (auto _ : state) run();
  report(state, reply.size(), run);
}
BENCHMARK(BM_TextToolCalls)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// Two texts of `KiB` kilobytes each whose every line differs (two 110 KB files: 1.97 GB and 9.3 s when
// every step's reach was kept).
void BM_DiffEveryLineDifferent(benchmark::State& state) {
  std::string a, b;
  for (int i = 0; a.size() < static_cast<std::size_t>(state.range(0)) << 10; ++i) {
    a += "old line number " + std::to_string(i) + "\n";
    b += "new line number " + std::to_string(i) + "\n";
  }
  const auto run = [&] { benchmark::DoNotOptimize(velkor::file_tools::unified_hunks(a, b, 3)); };
  for (auto _ : state) run();
  report(state, a.size() + b.size(), run);
}
BENCHMARK(BM_DiffEveryLineDifferent)->Arg(110)->Arg(220)->Arg(440)->Arg(880)->Unit(benchmark::kMillisecond);

// The hard case for the search: two texts over two distinct lines, shuffled, so every line occurs on both
// sides and the edit distance is large. The step budget bounds the time.
void BM_DiffTwoLineAlphabet(benchmark::State& state) {
  std::string a, b;
  std::uint32_t seed = 7;
  const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 1u; };
  for (int i = 0; i < state.range(0); ++i) {
    a += next() ? "x\n" : "y\n";
    b += next() ? "x\n" : "y\n";
  }
  const auto run = [&] { benchmark::DoNotOptimize(velkor::file_tools::unified_hunks(a, b, 3)); };
  for (auto _ : state) run();
  report(state, a.size() + b.size(), run);
}
BENCHMARK(BM_DiffTwoLineAlphabet)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A file of `lines` near misses and a needle of half as many lines (34 s for 16,000 and 8,000 when each
// window was built afresh).
void BM_EditLongNeedle(benchmark::State& state) {
  std::string file, needle_text;
  for (int i = 0; i < state.range(0); ++i) file += "    same\n";
  for (int i = 0; i < state.range(0) / 2; ++i) needle_text += "  same\n";
  needle_text += "other";
  const auto lines = lines_of(file);
  const auto needle = lines_of(needle_text);
  const auto run = [&] { benchmark::DoNotOptimize(velkor::file_tools::WindowLevels(lines, needle, needle_text)); };
  for (auto _ : state) run();
  report(state, file.size(), run);
}
BENCHMARK(BM_EditLongNeedle)->Arg(4'000)->Arg(8'000)->Arg(16'000)->Arg(64'000)->Unit(benchmark::kMillisecond);

// A run of "**/" (the longest line an ignore file keeps) against a path of `depth` folders (2.35 s and
// 164 MB per match when every pair of positions went into a hash).
void BM_IgnoreDoubleStars(benchmark::State& state) {
  std::string pattern, path;
  while (pattern.size() + 3 < velkor::file_tools::kMaxIgnorePatternBytes) pattern += "**/";
  pattern += "x";
  for (int i = 0; i < state.range(0); ++i) path += "a/";
  path += "y";
  const auto run = [&] { benchmark::DoNotOptimize(velkor::file_tools::wildmatch(pattern, path)); };
  for (auto _ : state) run();
  report(state, path.size(), run);
}
BENCHMARK(BM_IgnoreDoubleStars)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// Image headers that declare a canvas with no data behind it (a 17-byte PNM of 8192², a 54-byte BMP of
// 2816×16000), and a real image at the pixel limit, converted to PNG for a model without vision: the first
// request converts, later ones find the kept file.
void BM_ImageBombHeaders(benchmark::State& state) {
  std::vector<std::string> bombs;
  for (const auto& b : velkor::testing::image_bombs(8192, 8192)) bombs.push_back(b.bytes);
  for (const auto& b : velkor::testing::image_bombs(2816, 16000)) bombs.push_back(b.bytes);
  const auto run = [&] {
    for (const auto& b : bombs) benchmark::DoNotOptimize(velkor::session::image_to_png(b));
  };
  for (auto _ : state) run();
  report(state, bombs.size(), run);
}
BENCHMARK(BM_ImageBombHeaders)->Unit(benchmark::kMillisecond);

void BM_ImageAtTheLimitRepeated(benchmark::State& state) {
  // A PNM of noise (which PNG cannot shrink) filling the limit exactly.
  const int side = 1 << 12;
  std::string pnm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  std::uint32_t seed = 83;
  for (std::size_t i = 0; i < static_cast<std::size_t>(side) * side; ++i) {
    seed = seed * 1664525u + 1013904223u;
    pnm.push_back(static_cast<char>(seed >> 24));
  }
  const std::string url = "data:image/x-portable-graymap;base64," + velkor::session::encode_base64(pnm);
  const auto dir = std::filesystem::temp_directory_path() / ("velkor-bench-media-" + std::to_string(::getpid()));
  velkor::session::MediaFolder media(dir);
  const auto run = [&] {
    for (int i = 0; i < state.range(0); ++i) benchmark::DoNotOptimize(media.save_png(url));
  };
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    run();
  }
  report(state, pnm.size(), run);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImageAtTheLimitRepeated)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Tool-call arguments nesting `depth` levels: refused from the text in one pass.
void BM_DeepJsonRefused(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) text += "{\"a\":";
  text += "1";
  text.append(static_cast<std::size_t>(state.range(0)), '}');
  const auto run = [&] { benchmark::DoNotOptimize(velkor::parse_json(text)); };
  for (auto _ : state) run();
  report(state, text.size(), run);
}
BENCHMARK(BM_DeepJsonRefused)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

std::size_t mib(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)) << 20; }

// One object of `MiB` megabytes of members (1 MB took 204 s when each member went in through the ordered
// map's insert, which scans the members before it).
void BM_JsonWideObject(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; text.size() < mib(state); ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  const auto run = [&] { benchmark::DoNotOptimize(velkor::parse_json(text)); };
  for (auto _ : state) run();
  report(state, text.size(), run);
}
BENCHMARK(BM_JsonWideObject)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// A team file of `MiB` megabytes of agents (1.1 MB took 161 s through the same insert).
void BM_TomlWideTeamFile(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < mib(state); ++i) text += "[a" + std::to_string(i) + "]\nrole = \"r\"\n";
  const auto run = [&] { benchmark::DoNotOptimize(velkor::handoff::parse_team_toml_text(text)); };
  for (auto _ : state) run();
  report(state, text.size(), run);
}
BENCHMARK(BM_TomlWideTeamFile)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// A page of `MiB` megabytes: one tag of attributes (1 MB took over 300 s while the parser checked each
// against the ones before it), and tags each holding as many as allowed.
void BM_HtmlOneTagOfAttributes(benchmark::State& state) {
  std::string html = "<body><p>before</p><div";
  for (int i = 0; html.size() < mib(state); ++i) html += " a" + std::to_string(i) + "=1";
  html += ">after</div></body>";
  const auto run = [&] { benchmark::DoNotOptimize(velkor::web::extract_readable(html, 30000)); };
  for (auto _ : state) run();
  report(state, html.size(), run);
}
BENCHMARK(BM_HtmlOneTagOfAttributes)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_HtmlTagsAtTheAttributeLimit(benchmark::State& state) {
  std::string tag = "<span";
  for (std::size_t i = 0; i < velkor::web::MarkupLimits{}.max_tag_attributes; ++i) tag += " a" + std::to_string(i) + "=1";
  tag += ">x</span>";
  std::string html = "<body><p>";
  while (html.size() < mib(state)) html += tag;
  html += "</p></body>";
  const auto run = [&] { benchmark::DoNotOptimize(velkor::web::extract_readable(html, 30000)); };
  for (auto _ : state) run();
  report(state, html.size(), run);
}
BENCHMARK(BM_HtmlTagsAtTheAttributeLimit)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

std::string wav_of(std::uint32_t rate, std::size_t bytes) {
  std::vector<float> samples(bytes / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 200.0F - 0.5F;
  const auto file = velkor::speech::encode_wav_pcm16(samples, 16000);
  std::string out(file.begin(), file.end());
  for (int i = 0; i < 4; ++i) out[24 + static_cast<std::size_t>(i)] = static_cast<char>(rate >> (8 * i));
  return out;
}

// A WAV file of `MiB` megabytes read and resampled as file recognition does: at 8 kHz, and with the rate
// of 1 Hz that once made a 64 KB file resample into 4.4 GB (refused on the header now).
void BM_WavReadAndResample(benchmark::State& state) {
  const std::string file = wav_of(static_cast<std::uint32_t>(state.range(1)), mib(state));
  const auto run = [&] {
    auto wav = velkor::speech::parse_wav(file, "bench.wav");
    if (!wav) return;
    std::vector<float> out;
    out.reserve(velkor::speech::resampled_length(wav->samples.size(), wav->sample_rate));
    velkor::speech::Resampler(wav->sample_rate).process(wav->samples, out);
    benchmark::DoNotOptimize(out);
  };
  for (auto _ : state) run();
  report(state, file.size(), run);
}
BENCHMARK(BM_WavReadAndResample)->ArgsProduct({{1, 4, 16}, {8000, 1}})->Unit(benchmark::kMillisecond);

// A 24-bit BMP of about `MiB` megabytes decoded by the desktop codec, and the headers that declared a
// canvas with nothing behind it (a 54-byte BMP of 8192² decoded to 585 MB, a 30-byte WebP allocated 256 MB).
void BM_ImageDecode(benchmark::State& state) {
  const auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(mib(state)) / 3));
  const std::uint32_t stride = (side * 3 + 3) / 4 * 4;
  const auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  std::string bmp = "BM" + le32(54 + stride * side) + le32(0) + le32(54) + le32(40) + le32(side) + le32(side) +
                    std::string("\x01\0\x18\0", 4) + le32(0) + le32(stride * side) + le32(2835) + le32(2835) +
                    le32(0) + le32(0);
  for (std::size_t i = 0; i < std::size_t{stride} * side; ++i) bmp.push_back(static_cast<char>(i * 7));
  const auto run = [&] { benchmark::DoNotOptimize(velkor::imaging::decode_image(bmp)); };
  for (auto _ : state) run();
  report(state, bmp.size(), run);
}
BENCHMARK(BM_ImageDecode)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

const std::filesystem::path kSource = VELKOR_SOURCE_DIR;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A crafted model of `n` Resizes of 1 MiB each and their sums, all folded at load (2n - 1 MiB held; 181
// bytes once made the interpreter hold 519 MB, a 252-byte Conv ran 142 s).
void BM_GraphFoldAtLoad(benchmark::State& state) {
  const std::string bytes =
      file_bytes(kSource / "fuzz/corpus/onnx_graph" / ("fold_chain_" + std::to_string(state.range(0)) + ".onnx"));
  velkor::perception::FoldCost cost;
  const auto run = [&] {
    onnx::ModelProto model;
    model.ParseFromString(bytes);
    auto graph = velkor::perception::CpuGraph::from_model(model, {}, &cost);
    if (!graph) state.SkipWithError(graph.error().c_str());
  };
  for (auto _ : state) run();
  state.counters["folded_MiB"] = static_cast<double>(cost.bytes) / (1 << 20);
  state.counters["madds"] = static_cast<double>(cost.multiply_adds);
  report(state, bytes.size(), run);
}
BENCHMARK(BM_GraphFoldAtLoad)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// The crafted files refused at load: one plane of 512 MiB, four of them, a Conv of 6.2e11 multiply-adds.
void BM_GraphRefusedAtLoad(benchmark::State& state) {
  static const char* const kFiles[] = {"fold_plane.onnx", "fold_planes.onnx", "fold_conv.onnx"};
  const std::string bytes = file_bytes(kSource / "fuzz/corpus/onnx_graph" / kFiles[state.range(0)]);
  state.SetLabel(kFiles[state.range(0)]);
  velkor::perception::FoldCost cost;
  const auto run = [&] {
    onnx::ModelProto model;
    model.ParseFromString(bytes);
    if (velkor::perception::CpuGraph::from_model(model, {}, &cost)) state.SkipWithError("the file loaded");
  };
  for (auto _ : state) run();
  state.counters["folded_MiB"] = static_cast<double>(cost.bytes) / (1 << 20);
  state.counters["madds"] = static_cast<double>(cost.multiply_adds);
  report(state, bytes.size(), run);
}
BENCHMARK(BM_GraphRefusedAtLoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The JSON a helper script printed, or null (the run is then marked failed).
velkor::Json script_answer(benchmark::State& state, const std::vector<std::string>& args) {
  auto ran = velkor::run_capture("node", args, std::chrono::minutes(5));
  if (!ran || !ran->status.success()) {
    state.SkipWithError(ran ? ran->err.c_str() : "node did not start");
    return velkor::Json();
  }
  auto parsed = velkor::parse_json(ran->out);
  return parsed ? *parsed : velkor::Json();
}

// One page of `thousands` × 1000 drawing operators, as the window's pdf.js worker builds them.
void BM_PdfPageOperators(benchmark::State& state) {
  const std::string file =
      (kSource / "fuzz/corpus/pdf_file" / ("ops_" + std::to_string(state.range(0)) + ".pdf")).string();
  double operators = 0;
  for (auto _ : state) {
    const auto answer = script_answer(state, {(kSource / "bench/hostile/pdf_cost.mjs").string(),
                                              (kSource / "frontend").string(), file, "1"});
    if (!answer.is_object()) return;
    state.SetIterationTime(answer["seconds"].get<double>());
    operators = answer["operators"].get<double>();
  }
  state.counters["operators"] = operators;
}
BENCHMARK(BM_PdfPageOperators)->Arg(100)->Arg(200)->Arg(400)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

const std::filesystem::path kMcpServers = kSource / "tests/npm/mcp-servers";

// One call whose answer follows a line of `MiB` megabytes of noise: our client.
void BM_McpNoiseLineOurs(benchmark::State& state) {
  auto started = velkor::mcp::McpClient::start(
      "noisy", velkor::mcp::ServerConfig{.command = "node", .args = {(kMcpServers / "noisy-server.mjs").string()}});
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  const velkor::Json call = {{"name", "noisy"}, {"arguments", {{"bytes", mib(state)}}}};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = (*started)->call("tools/call", call, std::chrono::minutes(5));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
  (*started)->shutdown();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib(state)));
}
BENCHMARK(BM_McpNoiseLineOurs)->Arg(5)->Arg(20)->Arg(50)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same call through the official TypeScript client.
void BM_McpNoiseLineOfficialClient(benchmark::State& state) {
  for (auto _ : state) {
    const auto answer = script_answer(
        state, {(kSource / "bench/hostile/sdk_noise.mjs").string(), kMcpServers.string(), std::to_string(mib(state))});
    if (!answer.is_object()) return;
    state.SetIterationTime(answer["seconds"].get<double>());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib(state)));
}
BENCHMARK(BM_McpNoiseLineOfficialClient)->Arg(5)->Arg(20)->Arg(50)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- small files that unfold into gigabytes ----

const std::filesystem::path kUnfolding = std::filesystem::temp_directory_path() / "velkor-bench-unfolding";

const std::filesystem::path& unfolding_file(const char* name, bool (*make)(const std::filesystem::path&)) {
  static std::map<std::string, std::filesystem::path> made;
  auto [it, fresh] = made.emplace(name, kUnfolding / name);
  if (fresh) {
    std::filesystem::create_directories(kUnfolding);
    if (!make(it->second)) std::fprintf(stderr, "could not make %s\n", name);
  }
  return it->second;
}

// Each reader over its unfolding file: the time and the memory of one read (a 1-2 MB PNG inflating to
// 1-2 GiB once decoded "ok 1x1" at 1.08-2.11 GB; the .ods of repeated rows took 16 s and 3.67 GB, the
// .xlsx of 10^7 shared strings 2.86 GB, the deck of 2,000 slides 19 s and 1.82 GB, the server list of
// aliases 39 s and 3.1 GB, the PDF's text read here 188 s of a core).
void BM_UnfoldingFile(benchmark::State& state) {
  namespace t = velkor::testing;
  std::function<void()> run;
  std::size_t bytes = 0;
  static const std::string png = t::inflating_png(std::size_t{1} << 30);
  static const std::string aliases = t::aliased_server_list(10'000, 10'000, false);
  const auto read = [](const std::filesystem::path& p) {
    if (p.extension() == ".xlsx") {
      benchmark::DoNotOptimize(velkor::office::read_xlsx_to_markdown(p));
    } else {
      benchmark::DoNotOptimize(velkor::office::read_document(p, {}));
    }
  };
  switch (state.range(0)) {
    case 0:
      state.SetLabel("PNG of 1 pixel inflating to 1 GiB");
      run = [&] { benchmark::DoNotOptimize(velkor::session::image_to_png(png)); };
      bytes = png.size();
      break;
    case 1: {
      const auto& f = unfolding_file("rows.ods", [](const auto& p) { return t::repeated_rows_ods(p); });
      state.SetLabel(".ods of a row of 1,000 cells repeated 10^6 times");
      run = [&, f] { read(f); };
      bytes = std::filesystem::file_size(f);
      break;
    }
    case 2: {
      const auto& f = unfolding_file("strings.xlsx", [](const auto& p) { return t::many_shared_strings_xlsx(p, 10'000'000); });
      state.SetLabel(".xlsx of 10^7 shared strings");
      run = [&, f] { read(f); };
      bytes = std::filesystem::file_size(f);
      break;
    }
    case 3: {
      const auto& f = unfolding_file("slides.pptx", [](const auto& p) { return t::many_slides_pptx(p, 2000); });
      state.SetLabel(".pptx of 2,000 slides under the ratio's floor");
      run = [&, f] { read(f); };
      bytes = std::filesystem::file_size(f);
      break;
    }
    case 4: {
      const auto f = kSource / "fuzz/corpus/pdf_file/shared_stream.pdf";
      state.SetLabel(".pdf of 50 pages sharing 1,050,000 operators, read here");
      run = [&, f] { read(f); };
      bytes = std::filesystem::file_size(f);
      break;
    }
    case 5:
      state.SetLabel("server list: 10^4 servers naming a list of 10^4 arguments");
      run = [&] { benchmark::DoNotOptimize(velkor::mcp::parse_config_text(aliases)); };
      bytes = aliases.size();
      break;
  }
  for (auto _ : state) run();
  report(state, bytes, run);
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_UnfoldingFile)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

// The second round of them: tables and sheets laid out past their padding, a deck of many tiny slides, a
// text file of line feeds through Read and Edit, and a knowledge folder of a pipe, a link to /dev/zero and
// sparse files (a 2 KB docx once laid out 400 million cells, a 40 KB sheet 4 TB of spaces, 40 sheets of 11 KB
// held 5 GB, the deck took minutes, Read held 1.6 GB for 100 MB of line feeds and Edit 2.3 GB for 20 MB,
// the scan never ended).
void BM_UnfoldingFileSecondRound(benchmark::State& state) {
  namespace t = velkor::testing;
  namespace fs = std::filesystem;
  std::function<void()> run;
  std::size_t bytes = 0;
  const auto read = [](const fs::path& p) {
    if (p.extension() == ".xlsx") {
      benchmark::DoNotOptimize(velkor::office::read_xlsx_to_markdown(p));
    } else {
      benchmark::DoNotOptimize(velkor::office::read_document(p, {}));
    }
  };
  const auto office = [&](const char* name, const char* label, bool (*make)(const fs::path&)) {
    const auto& f = unfolding_file(name, make);
    state.SetLabel(label);
    run = [&read, f] { read(f); };
    bytes = fs::file_size(f);
  };
  static velkor::file_tools::FileToolServices tools = [] {
    velkor::file_tools::FileToolServices services;
    services.project_dir = [] { return kUnfolding.string(); };
    return services;
  }();
  switch (state.range(0)) {
    case 0:
      office("table.docx", ".docx: a row of 20,000 cells above 20,000 rows of one", [](const auto& p) { return t::padded_table_docx(p); });
      break;
    case 1:
      office("column.xlsx", ".xlsx: a cell of 1 MiB above 4,000,000 rows of its column",
             [](const auto& p) { return t::long_column_xlsx(p, 1 << 20, 4'000'000); });
      break;
    case 2:
      office("column.ods", ".ods: a cell of 1 MiB above 4,000,000 rows of its column",
             [](const auto& p) { return t::long_column_ods(p, 1 << 20, 4'000'000); });
      break;
    case 3:
      office("sheets.xlsx", ".xlsx: 40 sheets each spanning 2,000 x 2,000 cells", [](const auto& p) { return t::wide_sheets_xlsx(p); });
      break;
    case 4:
      office("tiny_slides.pptx", ".pptx: 100,000 slides of one word", [](const auto& p) {
        std::vector<std::pair<std::string, std::string>> members;
        for (int i = 1; i <= 100'000; ++i) members.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", "<a:p><a:r><a:t>x</a:t></a:r></a:p>");
        return t::write_deflated_zip(p, members);
      });
      break;
    case 5: {
      const auto& f = unfolding_file("feeds.txt", [](const auto& p) { return static_cast<bool>(std::ofstream(p) << std::string(100'000'000, '\n')); });
      state.SetLabel("Read: 10^8 line feeds, 2,000 lines from the middle");
      run = [] { benchmark::DoNotOptimize(velkor::file_tools::read_tool(tools, {{"path", "feeds.txt"}, {"offset", 50'000'000}})); };
      bytes = fs::file_size(f);
      break;
    }
    case 6: {
      const auto& f = unfolding_file("edit.txt", [](const auto& p) {
        return static_cast<bool>(std::ofstream(p) << std::string(10'000'000, '\n') << "x\n" << std::string(10'000'000, '\n'));
      });
      state.SetLabel("Edit: 2*10^7 line feeds and one line to change");
      run = [] { benchmark::DoNotOptimize(velkor::file_tools::edit_tool(tools, {{"path", "edit.txt"}, {"old_string", "x"}, {"new_string", "y"}})); };
      bytes = fs::file_size(f);
      break;
    }
    case 7: {
      const fs::path root = kUnfolding / "knowledge";
      if (!fs::exists(root)) {
        fs::create_directories(root / "s");
        std::ofstream(root / "a.md") << "---\ntitle: A\n---\nalpha";
        ::mkfifo((root / "pipe.md").c_str(), 0600);
        fs::create_symlink("/dev/zero", root / "zero.md");
        const auto sparse = [](const fs::path& p, std::uintmax_t n) {
          std::ofstream(p).close();
          fs::resize_file(p, n);
        };
        sparse(root / "huge.md", std::uintmax_t{3} << 30);
        for (int i = 0; i < 10; ++i) sparse(root / "s" / (std::to_string(i) + ".md"), std::uintmax_t{40} << 20);
      }
      state.SetLabel("knowledge scan: a pipe, /dev/zero, 3 GiB and 10 x 40 MiB sparse");
      run = [root] { benchmark::DoNotOptimize(velkor::knowledge::scan_directory(root)); };
      bytes = 20;
      break;
    }
  }
  for (auto _ : state) run();
  report(state, bytes, run);
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_UnfoldingFileSecondRound)->DenseRange(0, 7)->Iterations(1)->Unit(benchmark::kMillisecond);

// An MCP server's answer line at the client's 32 MiB line bound, of values as small as JSON has: arrays of
// zeros (0 = 16 million numbers), of empty objects (1) and of empty strings (2).
void BM_McpAnswerOfTinyValues(benchmark::State& state) {
  static constexpr std::string_view kUnits[] = {"0,", "{},", "\"\","};
  const std::string_view unit = kUnits[state.range(0)];
  std::string line = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"x"}],"v":[)";
  while (line.size() + unit.size() + 8 < (std::size_t{32} << 20)) line += unit;
  line += "0]}}";
  state.SetLabel(std::string(unit));
  const auto run = [&] { benchmark::DoNotOptimize(velkor::mcp::read_wire_message(line)); };
  for (auto _ : state) run();
  report(state, line.size(), run);
}
BENCHMARK(BM_McpAnswerOfTinyValues)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// A page of 5 MiB of one unit repeated (NUL bytes for 0), read as web_extract reads it: ours, then Readability
// over jsdom on the same page (a 5 MiB page of NUL bytes once cost ours 1.05 GB, theirs 199 MB).
constexpr std::string_view kPageUnits[] = {"", "<br>", "<p>x", "<a href=x>y</a>"};
const std::string& bench_page(std::int64_t unit) {
  static std::map<std::int64_t, std::string> pages;
  auto [it, fresh] = pages.emplace(unit, std::string());
  if (fresh) it->second = velkor::testing::repeated_page(kPageUnits[unit], std::size_t{5} << 20);
  return it->second;
}

void BM_HostilePageOurs(benchmark::State& state) {
  const std::string& page = bench_page(state.range(0));
  state.SetLabel(state.range(0) == 0 ? "NUL bytes" : std::string(kPageUnits[state.range(0)]));
  const auto run = [&] { benchmark::DoNotOptimize(velkor::web::extract_readable(page, 30000)); };
  for (auto _ : state) run();
  report(state, page.size(), run);
  state.counters["peak_per_page_byte"] = state.counters["peak_MiB"] / 5.0;
}
BENCHMARK(BM_HostilePageOurs)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_HostilePageReadability(benchmark::State& state) {
  const std::string& page = bench_page(state.range(0));
  state.SetLabel(state.range(0) == 0 ? "NUL bytes" : std::string(kPageUnits[state.range(0)]));
  std::filesystem::create_directories(kUnfolding);
  const auto file = kUnfolding / ("page_" + std::to_string(state.range(0)) + ".html");
  std::ofstream(file, std::ios::binary) << page;
  double peak = 0;
  for (auto _ : state) {
    // Node's own heap bound (about 2 GB) ends theirs on the pages of tags: an error, as node reports it.
    const auto answer = script_answer(state, {"--max-old-space-size=4096", (kSource / "bench/hostile/readability_peak.mjs").string(),
                                              (kSource / "tests/npm/readability").string(), file.string()});
    if (!answer.is_object()) return;
    state.SetIterationTime(answer["seconds"].get<double>());
    peak = answer["peak_mib"].get<double>();
  }
  state.counters["peak_MiB"] = peak;
  state.counters["peak_per_page_byte"] = peak / 5.0;
}
BENCHMARK(BM_HostilePageReadability)->DenseRange(0, 3)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
