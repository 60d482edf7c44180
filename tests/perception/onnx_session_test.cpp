// Model sessions on OpenCV's dnn module: the declared inputs and outputs, the output shapes the engines rely
// on, agreement with onnxruntime-web on the same models and inputs, and the failures of bad files and runs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "model_fixtures.hpp"
#include "perception/onnx_session.hpp"
#include "support/temp_env.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::perception {
namespace {

using testing::model;
using testing::model_dir;
using testing::max_difference;
using testing::random_tensor;

OnnxSession load_ok(const std::string& name) {
  auto s = OnnxSession::load(model(name));
  EXPECT_TRUE(s) << name << ": " << (s ? "" : s.error());
  if (!s) throw std::runtime_error("model did not load: " + name);
  return std::move(*s);
}


TEST(OnnxSession, ReadsTheDeclaredInputsAndOutputsOfTheModel) {
  auto det = load_ok("det_map");
  ASSERT_EQ(det.inputs().size(), 1u);
  EXPECT_EQ(det.inputs()[0].name, "x");
  EXPECT_EQ(det.inputs()[0].type, "tensor(float)");
  EXPECT_EQ(det.inputs()[0].dims, (Dims{1, 3, -1, -1}));  // initialisers are not inputs
  ASSERT_EQ(det.outputs().size(), 1u);
  EXPECT_EQ(det.outputs()[0].dims, (Dims{1, 1, -1, -1}));
  auto yolo = load_ok("yolo_fixed");
  EXPECT_EQ(yolo.outputs()[0].name, "output0");
  EXPECT_EQ(dims_text(yolo.outputs()[0].dims), "[1, 5, 4]");
}

TEST(OnnxSession, RunsTheFourOutputFormsTheEnginesRead) {
  struct Case {
    const char* name;
    Dims input;
    Dims output;
  };
  const Case cases[] = {
      {"det_map", {1, 3, 64, 96}, {1, 1, 64, 96}},
      {"det_map", {1, 3, 544, 960}, {1, 1, 544, 960}},  // the same session takes another size
      {"det_boxes", {1, 3, 32, 32}, {3, 6}},
      {"rec_dark", {1, 3, 48, 320}, {1, 40, 8}},
      {"yolo_fixed", {1, 3, 640, 640}, {1, 5, 4}},
  };
  auto det = load_ok("det_map");
  for (const auto& c : cases) {
    auto fresh = std::string(c.name) == "det_map" ? std::nullopt : std::optional(load_ok(c.name));
    OnnxSession& s = fresh ? *fresh : det;
    auto out = s.run("x", random_tensor(c.input, 7));
    ASSERT_TRUE(out) << c.name << ": " << out.error().text;
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].dims, c.output) << c.name;
    EXPECT_EQ((*out)[0].data.size(), Tensor::element_count(c.output)) << c.name;
  }
}

// Graphs that do not run on OpenCV 4.6's dnn module; ONNX Runtime runs them all. OpenCV refuses the opset 13
// forms that take axes or bounds as inputs, reductions over a trailing axis, linear resizing, non-adjacent
// slice axes and shape arithmetic. The session refuses the forms OpenCV would compute wrongly: a Split with
// its sizes as an input (split in equal parts) and arithmetic with a constant right after a Pow (folded in
// before the power).
const std::set<std::string> kOpenCvCannotRun = {
    "op_Clip", "op_ClipRank1Constants", "op_LayerNormDecomposed", "op_LayerNormDecomposedRank1Constants",
    "op_ResizeLinear", "op_ResizeAddedLinear", "op_ResizeAddedBroadcast", "op_SqueezeUnsqueeze", "op_Slice",
    "op_ShapeGatherReshape", "op_Split", "op_PowSqrt", "op_PowSqrtRank1Constants", "op_PowThenAdd", "op_PowThenMul",
    "op_ConvAffineHardSwish",
};

TEST(OnnxSession, AgreesWithOnnxRuntimeOnTheEngineAndOperatorGraphs) {
  struct Run {
    std::string name;
    Tensor input;
  };
  std::vector<Run> runs = {
      {"det_rand", random_tensor({1, 3, 64, 96}, 1)},   {"det_map", random_tensor({1, 3, 96, 64}, 2, -2.5F, 2.7F)},
      {"rec_rand", random_tensor({1, 3, 48, 320}, 3)},  {"rec_dark", random_tensor({1, 3, 48, 320}, 4)},
      {"yolo_rand", random_tensor({1, 3, 640, 640}, 5, 0.0F, 1.0F)},
      {"det_boxes", random_tensor({1, 3, 32, 32}, 6)},
  };
  const Json ops = Json::parse(velkor::testing::read_file(model_dir() / "ops.json"));
  unsigned seed = 100;
  for (const auto& [op, shape] : ops.items()) runs.push_back({"op_" + op, random_tensor(shape.get<Dims>(), seed++)});

  std::vector<testing::ReferenceJob> jobs;
  for (const auto& r : runs) jobs.push_back({model(r.name), r.input});
  const auto reference = testing::run_reference(jobs);
  ASSERT_EQ(reference.size(), runs.size());

  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].name);
    const bool opencv_cannot = kOpenCvCannotRun.contains(runs[i].name);
    EXPECT_TRUE(reference[i].error.empty()) << "onnxruntime-web: " << reference[i].error;
    auto session = OnnxSession::load(model(runs[i].name));
    auto ours = session ? session->run("x", runs[i].input)
                        : std::unexpected(RunError{RunError::Stage::Run, session.error()});
    if (opencv_cannot) {
      std::cout << "[onnx] " << runs[i].name << ": does not run here: " << (ours ? "(ran)" : ours.error().text) << "\n";
      EXPECT_FALSE(ours) << "OpenCV runs it now: take it off the list of graphs it cannot run";
      continue;
    }
    if (!ours || !reference[i].error.empty()) {
      ADD_FAILURE() << (ours ? reference[i].error : ours.error().text);
      continue;
    }
    const double diff = max_difference((*ours)[0], reference[i].output);
    std::cout << "[onnx] " << runs[i].name << " " << dims_text((*ours)[0].dims) << " max |diff| " << diff << "\n";
    EXPECT_LE(diff, 1e-4) << "ours " << dims_text((*ours)[0].dims) << ", reference "
                          << dims_text(reference[i].output.dims);
  }
}

// The built-in interpreter on the same graphs: each it runs agrees with onnxruntime-web; each it does not
// is refused at load naming the node's operator.
TEST(OnnxSession, TheBuiltInInterpreterAgreesWithOnnxRuntimeOrNamesWhatItCannotRun) {
  // Operators outside the OCR networks' set.
  const std::map<std::string, std::string> refused = {{"op_Split", "Split"}, {"op_SplitOpset11", "Split"},
                                                      {"op_SplitEqualParts", "Split"}, {"op_Pad", "Pad"}};
  std::vector<std::pair<std::string, Tensor>> runs = {{"det_rand", random_tensor({1, 3, 64, 96}, 1)},
                                                      {"rec_rand", random_tensor({1, 3, 48, 320}, 3)},
                                                      {"yolo_rand", random_tensor({1, 3, 640, 640}, 5, 0.0F, 1.0F)},
                                                      {"det_boxes", random_tensor({1, 3, 32, 32}, 6)}};
  const Json ops = Json::parse(velkor::testing::read_file(model_dir() / "ops.json"));
  unsigned seed = 300;
  for (const auto& [op, shape] : ops.items()) runs.emplace_back("op_" + op, random_tensor(shape.get<Dims>(), seed++));
  std::vector<testing::ReferenceJob> jobs;
  for (const auto& [name, input] : runs) jobs.push_back({model(name), input});
  const auto reference = testing::run_reference(jobs);
  ASSERT_EQ(reference.size(), runs.size());
  // Through the AVX-512 and the AVX2/FMA kernels where the processor has them, and the portable ones.
  for (const CpuKernels kernels : testing::kernel_sets()) {
    const testing::KernelsInUse in_use(kernels);
    SCOPED_TRACE(testing::kernels_name(in_use.in_use()));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto& [name, input] = runs[i];
      SCOPED_TRACE(name);
      auto session = OnnxSession::load(model(name), Backend::Builtin);
      if (auto it = refused.find(name); it != refused.end()) {
        ASSERT_FALSE(session) << "the interpreter runs it now: take it off the refused list";
        EXPECT_NE(session.error().find("(" + it->second + "): the operator " + it->second + " is not supported"),
                  std::string::npos)
            << session.error();
        continue;
      }
      ASSERT_TRUE(session) << session.error();
      auto ours = session->run("x", input);
      ASSERT_TRUE(ours) << ours.error().text;
      ASSERT_TRUE(reference[i].error.empty()) << reference[i].error;
      EXPECT_LE(max_difference((*ours)[0], reference[i].output), 1e-4)
          << "ours " << dims_text((*ours)[0].dims) << ", reference " << dims_text(reference[i].output.dims);
    }
  }
}

// A screen-sized run leaves its storage to the session's next runs while the session is in use (a user's
// successive screens fault in no fresh pages), and the session gives it back once it has been idle, down to
// the 8 MiB of each of at most two pools that an idle session keeps.
TEST(OnnxSession, TheInterpreterKeepsARunsStorageWhileInUseAndGivesItBackOnceIdle) {
  auto session = OnnxSession::load(model("det_rand"), Backend::Builtin);
  ASSERT_TRUE(session) << session.error();
  constexpr std::size_t kIdleKept = 2 * (std::size_t{8} << 20);
  const auto given_back_within = [&](std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (session->kept_storage() > kIdleKept) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  const Tensor screen = random_tensor({1, 3, 1088, 1920}, 7);

  // As the program runs it: given back a while after the run.
  auto first = session->run("x", screen);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(given_back_within(std::chrono::seconds(60))) << session->kept_storage() << " bytes still kept";

  // Kept from run to run while they come sooner than the release; the runs on kept storage, and one handed
  // its input to take over, compute the same to the bit.
  session->set_idle_release(std::chrono::hours(1));
  for (int k = 0; k < 2; ++k) {
    Tensor input = screen;
    auto again = k == 0 ? session->run("x", screen) : session->run("x", std::move(input));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ((*again)[0].dims, (*first)[0].dims);
    EXPECT_TRUE((*again)[0].data == (*first)[0].data);
    EXPECT_GT(session->kept_storage(), std::size_t{32} << 20);
  }
  session->set_idle_release(std::chrono::milliseconds(0));
  EXPECT_TRUE(given_back_within(std::chrono::seconds(30))) << session->kept_storage() << " bytes still kept";
}

// The kernels chosen at start-up: the processor's widest unless VELKOR_CPU_KERNELS asks for "portable" or
// "avx2", checked here and in this program started again with each.
TEST(CpuKernels, TheStartUpChoiceFollowsTheProcessorAndTheEnvironment) {
  const char* asked_text = std::getenv(kCpuKernelsEnv);
  const std::string asked = asked_text != nullptr ? asked_text : "";
  const bool wide_here = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool widest_here = wide_here && __builtin_cpu_supports("avx512f");
  const CpuKernels best = widest_here ? CpuKernels::Widest : wide_here ? CpuKernels::Wide : CpuKernels::Portable;
  const CpuKernels expected = asked == "portable" ? CpuKernels::Portable
                              : asked == "avx2"   ? (wide_here ? CpuKernels::Wide : CpuKernels::Portable)
                                                  : best;
  EXPECT_EQ(default_cpu_kernels(), expected);
  if (!asked.empty()) return;

  for (const char* choice : {"portable", "avx2"}) {
    SCOPED_TRACE(choice);
    SpawnOptions child;
    child.program = "/proc/self/exe";
    child.args = {"--gtest_filter=CpuKernels.TheStartUpChoiceFollowsTheProcessorAndTheEnvironment"};
    child.env[kCpuKernelsEnv] = choice;
    child.env["GTEST_OUTPUT"] = std::nullopt;  // the child's report must not replace this program's
    child.out = child.err = Stdio::Pipe;
    auto run = run_capture(child, std::chrono::seconds(120));
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_TRUE(run->status.success()) << run->out << run->err;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test."), std::string::npos) << run->out;
  }

  // Asking for a kernel set gives it only where the processor has it, else the best below it.
  const testing::KernelsInUse widest(CpuKernels::Widest);
  EXPECT_EQ(cpu_kernels(), best);
  {
    const testing::KernelsInUse wide(CpuKernels::Wide);
    EXPECT_EQ(cpu_kernels(), wide_here ? CpuKernels::Wide : CpuKernels::Portable);
    const testing::KernelsInUse portable(CpuKernels::Portable);
    EXPECT_EQ(cpu_kernels(), CpuKernels::Portable);
  }
  EXPECT_EQ(cpu_kernels(), widest.in_use());
}

TEST(OnnxSession, MissingAndBrokenModelFilesAreErrors) {
  velkor::testing::TempDir dir;
  EXPECT_FALSE(OnnxSession::load(dir / "absent.onnx"));
  EXPECT_FALSE(OnnxSession::load(dir.write("garbage.onnx", "this is not a model")));
  const std::string whole = velkor::testing::read_file(model("rec_rand"));
  EXPECT_FALSE(OnnxSession::load(dir.write("cut.onnx", whole.substr(0, whole.size() / 2))));
  EXPECT_FALSE(OnnxSession::load(dir.write("empty.onnx", "")));
  EXPECT_FALSE(OnnxSession::load(dir.path()));  // a folder
}

TEST(OnnxSession, RefusesGraphsOpenCvWouldComputeWrongly) {
  const std::pair<const char*, const char*> cases[] = {
      {"op_Split", "Split with its part sizes as an input is not supported"},
      {"op_PowThenAdd", "Add with a constant right after a Pow is not supported"},
      {"op_PowThenMul", "Mul with a constant right after a Pow is not supported"},
  };
  for (const auto& [name, why] : cases) {
    auto s = OnnxSession::load(model(name));
    ASSERT_FALSE(s) << name;
    EXPECT_NE(s.error().find(why), std::string::npos) << s.error();
  }
  // The opset 11 Split (sizes as an attribute), a Pow alone and a Pow added to a computed value are computed
  // right and load.
  EXPECT_TRUE(OnnxSession::load(model("op_SplitOpset11")));
  EXPECT_TRUE(OnnxSession::load(model("op_Pow")));
  EXPECT_TRUE(OnnxSession::load(model("op_PowThenAddInput")));
}

TEST(OnnxSession, BadRunsReportTheirStage) {
  auto s = load_ok("rec_dark");
  Tensor short_input = random_tensor({1, 3, 48, 320}, 1);
  short_input.data.pop_back();
  auto r = s.run("x", short_input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, RunError::Stage::Input);

  r = s.run("no_such_input", random_tensor({1, 3, 48, 320}, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, RunError::Stage::Run);
  EXPECT_FALSE(r.error().text.empty());

  r = s.run("x", random_tensor({1, 3, 40, 320}, 1));  // fewer rows than the conv's 48-row kernel
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, RunError::Stage::Run);

  // The session still runs after the failures.
  EXPECT_TRUE(s.run("x", random_tensor({1, 3, 48, 320}, 1)));
}

}  // namespace
}  // namespace velkor::perception
