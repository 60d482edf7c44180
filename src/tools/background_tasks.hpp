#pragma once
// Background processes of the shell tools, by job: the processes themselves (background_processes.hpp),
// the ledger of them (background_ledger.hpp), its watchdog (background_watchdog.hpp), their output logs
// (background_logs.hpp), the notice of a cancelled call (cancellation_notice.hpp) and the frontend's
// commands (background_task_commands.hpp). Include the one a file needs; this header gathers them for
// code that uses several.

#include "tools/background_ledger.hpp"
#include "tools/background_logs.hpp"
#include "tools/background_processes.hpp"
#include "tools/background_task_commands.hpp"
#include "tools/background_watchdog.hpp"
#include "tools/cancellation_notice.hpp"
