#pragma once
// Child processes spoken to in lines: a helper's standard output read line by line on a thread of its own,
// and one line read from a descriptor within a bound.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/process.hpp"

namespace velkor::testing {

// One line from `fd` within `limit` (without its line feed). Bytes read past it stay in `buffer` for the
// next call; nullopt when the time ran out or the stream ended first.
std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds limit);

// A child process whose standard output is read line by line on a thread of its own. Kept running across
// the tests of a suite, a helper that answers each request line with one line (a browser driver, a type
// checker) costs its start once, not once per test.
class LineChild {
 public:
  // Standard input and output become pipes; throws std::runtime_error when the program cannot start.
  explicit LineChild(SpawnOptions options);
  LineChild(std::string program, std::vector<std::string> args);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // The first line from index `from` on that satisfies `pred`, waiting up to `limit`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred, std::size_t from = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The port of a peer that prints "listening <port>" once it serves, waiting up to `limit`: nullopt when no
  // such line came (the program ended or is still starting).
  std::optional<std::uint16_t> listening_port(std::chrono::milliseconds limit);
  std::vector<std::string> lines() const;
  std::size_t line_count() const;
  // False when the line could not be written (the program has closed its input or ended).
  bool send(const std::string& line);
  // Sends `line` and waits up to `limit` for the next line the program writes: nullopt when none came, the
  // program having ended or being still busy.
  std::optional<std::string> request(const std::string& line, std::chrono::milliseconds limit);
  // Whether the program's output has ended (the program ended, as a rule).
  bool ended() const;
  // Ends the program and the reading of its lines; the lines read stay.
  void end();

 private:
  std::optional<Child> child_;
  UniqueFd out_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace velkor::testing
