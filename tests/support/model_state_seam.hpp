#pragma once
// The tests' way to the state a failed holder leaves the model connection in: no operation of its owner
// fails inside the lock on purpose, so a test that checks the poisoned-lock answers poisons it here.

#include "app/model_state.hpp"

namespace velkor::app {

struct ModelStateSeam {
  // As if a holder had failed inside the connection's lock.
  static void fail_a_holder(ModelState& model) { model.held_.lock().poison(); }
  // The lock as it was before (to look at what the failed operations left).
  static void heal(ModelState& model) { model.held_.clear_poison(); }
};

}  // namespace velkor::app
