#pragma once
// The editor's trace commands: wf_trace_list (the run records of one workflow's normal or debug runs,
// newest first) and wf_trace_read (one invocation file of one run). They only read, without any lock:
// every trace file is replaced whole by a rename, so a read sees an old or a new file, never a torn one.

#include <filesystem>
#include <functional>

#include "core/command_registry.hpp"

namespace velkor::wfengine {

// The folder the traces live under: the root of the engine's workflow store, asked for at each call.
using TraceRootFn = std::function<std::filesystem::path()>;

void register_trace_commands(CommandRegistry& registry, TraceRootFn trace_root);

}  // namespace velkor::wfengine
