#pragma once
// A loaded ONNX model that runs on the CPU. The graph's declared inputs and outputs are read from the model
// file itself; the network runs on OpenCV's dnn module or on our own interpreter (cpu_graph.hpp), whose
// headers stay inside their sources.
// A session on OpenCV is not safe for concurrent runs (its owner serialises them); one on the built-in
// interpreter is (runs_concurrently).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::perception {

// Dimensions of a tensor; -1 stands for a dimension the model leaves open.
using Dims = std::vector<std::int64_t>;

// "[1, 3, 48, 320]".
std::string dims_text(const Dims& dims);

// A 32-bit float tensor, row-major.
struct Tensor {
  Dims dims;
  std::vector<float> data;

  // A tensor of zeros. Dimensions must be non-negative.
  static Tensor zeros(Dims dims);
  // The number of elements the dimensions describe (0 for a negative dimension).
  static std::size_t element_count(const Dims& dims);
};

// An input or output as the model declares it: its name, its value type in ONNX's notation
// ("tensor(float)") and its dimensions.
struct ValueInfo {
  std::string name;
  std::string type;
  Dims dims;
};

// Where a run failed: building the input, running the network, or reading an output back.
struct RunError {
  enum class Stage { Input, Run, Output };
  Stage stage;
  std::string text;
};

// What runs the network. OpenCV's dnn module runs the graphs it imports correctly; the built-in interpreter
// runs the OCR networks as exported, which OpenCV 4.6 refuses or miscomputes.
enum class Backend { OpenCvDnn, Builtin };

class OnnxSession {
 public:
  // Reads and loads a model file. The error is the reader's or the model loader's own text; the built-in
  // interpreter's names the node and operator it cannot run.
  [[nodiscard]] static std::expected<OnnxSession, std::string> load(const std::filesystem::path& path,
                                                                    Backend backend = Backend::OpenCvDnn);

  OnnxSession(OnnxSession&&) noexcept;
  OnnxSession& operator=(OnnxSession&&) noexcept;
  ~OnnxSession();

  // Graph inputs (initialisers left out) and outputs, in the model's order.
  const std::vector<ValueInfo>& inputs() const;
  const std::vector<ValueInfo>& outputs() const;

  // Built-in interpreter only: runs may overlap (each run keeps its own values), and the threads one run
  // uses (the process's cores, at most four, by default). OpenCV's network allows one run at a time.
  bool runs_concurrently() const;
  unsigned threads() const;
  void set_threads(unsigned threads);

  // Runs the network with `input` fed as the input named `input_name` and returns every output in the
  // model's order.
  [[nodiscard]] std::expected<std::vector<Tensor>, RunError> run(std::string_view input_name, const Tensor& input);

 private:
  struct Impl;
  explicit OnnxSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::perception
