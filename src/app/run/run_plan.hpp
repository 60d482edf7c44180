#pragma once
// What one run goes by from its start to its end (private to the run service): the mode and the role whose
// model answers, the models of its roles as the settings held them when it began, and the threshold of
// its forced refine. The run reads no setting after it is made.

#include <string>

#include "app/llama_config.hpp"
#include "app/model_settings/model_plan.hpp"

namespace velkor::app::run {

struct RunPlan {
  std::string mode = "leader";    // "leader", "workflow" or "custom"
  std::string agent = "leader";   // the role whose model answers: the mode's, or the leader's
  llm_config::ModelPlan models;
  double refine_threshold = 0.5;

  const llm_config::RoleModel& answering() const { return models.role(agent); }
  LlamaConfig settings() const { return LlamaConfig{.provider = answering().provider, .model = answering().model}; }
};

}  // namespace velkor::app::run
