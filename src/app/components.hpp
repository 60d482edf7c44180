#pragma once
// The application's components in their start order, each with its start and its stop. start() starts
// them in order; stop() stops the ones started, in reverse, once. The order lives here, in one list, and
// not in the constructors: a component that another one uses starts before it and stops after it.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velkor::app {

class Components {
 public:
  Components() = default;
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;
  // Stops what is still started.
  ~Components();

  // Appends a component; `stop` runs only after its `start` has.
  void add(std::string name, std::function<void()> start, std::function<void()> stop);
  void start();
  void stop();

  // The names in start order (for the logs and the tests).
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    std::function<void()> start;
    std::function<void()> stop;
  };
  std::vector<Entry> entries_;
  std::size_t started_ = 0;
};

}  // namespace velkor::app
