#pragma once
// What the caller of a run holds secret whatever the workflow declares: an agent's run carries the user's
// answers to a request for sensitive input in its inputs. The run keeps them as it keeps the inputs the
// workflow declares sensitive.

#include <set>
#include <string>
#include <vector>

namespace velkor::workflow {

struct CallerSecrets {
  // The given inputs that hold them: left out of every stored copy of the variables and of the input log.
  std::set<std::string> inputs;
  // The secret texts themselves: masked in the run's texts and trace, also inside longer values.
  std::vector<std::string> values;

  bool empty() const { return inputs.empty() && values.empty(); }
};

}  // namespace velkor::workflow
