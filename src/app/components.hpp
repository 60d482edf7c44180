#pragma once
// The application's components in their start order, each with its start and its stop. start() starts
// them in order; stop() stops the ones started, in reverse, once. The order lives here, in one list, and
// not in the constructors: a component that another one uses starts before it and stops after it.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace velkor::app {

// Why a start went no further: the component whose start failed, and its error.
struct StartFailure {
  std::string component;
  VelkorError error;

  // "<component>: <error>", for the log and the panic line.
  std::string to_string() const;
};

class Components {
 public:
  Components() = default;
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;
  // Stops what is still started.
  ~Components();

  // Appends a component; `stop` runs only after its `start` has succeeded. Either may be empty.
  void add(std::string name, std::function<Status()> start, std::function<void()> stop);
  // Starts the ones added since the last call, in order. At the first start that fails, every started
  // one (of this call and the earlier ones) is stopped in reverse and the failure names that component.
  [[nodiscard]] std::expected<void, StartFailure> start();
  void stop();

  // The names in start order (for the logs and the tests), and how many of them run.
  std::vector<std::string> names() const;
  std::size_t started() const { return started_; }

 private:
  struct Entry {
    std::string name;
    std::function<Status()> start;
    std::function<void()> stop;
  };
  std::vector<Entry> entries_;
  std::size_t started_ = 0;
};

}  // namespace velkor::app
