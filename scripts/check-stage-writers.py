#!/usr/bin/env python3
"""The run stage and its counters are written only by the run service.

The stage of the one execution (idle, running, finalizing), its start and its tool-call count live in the
shared signals (src/core/signals.*, where their operations are defined). The run service
(src/app/run/run_service.*) is their one writer: its own runs claim and release the stage and it counts the
tool calls their events report, and a run that is not its own (the session refine, a plugin's chat) holds a
lease the service lends (RunService::claim_stage) and reports its calls through it. No other file under
src/, shell/, bench/ or fuzz/ moves the stage or the count, by their operations or by a write of their
fields under the signals' lock. Tests set what the case needs and may write it.

    scripts/check-stage-writers.py [project root]     exit 0 when clean, 1 with one line per violation
"""

import re
import sys
from pathlib import Path

from housecheck import findings, project_root, report, sources

SCOPE = ("src", "shell", "bench", "fuzz")
WRITERS = {
    "src/app/run/run_service.hpp", "src/app/run/run_service.cpp",
    "src/core/signals.hpp", "src/core/signals.cpp",
}
STAGE_WRITES = [
    (re.compile(r"\bset_execution_stage\s*\("), "sets the run stage"),
    (re.compile(r"\bclaim_running\s*\("), "claims the run stage"),
    # Through a guard of the signals' cell (signals.write()->execution_stage = ...); a member of another
    # record that only carries a reader of the stage (ctx.execution_stage = [..] {..}) is not a write.
    (re.compile(r"->\s*execution_stage(?:_seq)?\s*(?:[-+]?=(?!=)|\+\+|--)"), "writes the run stage's fields"),
    (re.compile(r"\binc_execution_tool_calls\s*\("), "counts a tool call"),
    (re.compile(r"->\s*execution_(?:tool_calls|started_at_ms)\s*(?:[-+]?=(?!=)|\+\+|--)"),
     "writes the run's counters"),
]


def violations(root):
    root = root.resolve()
    found = []
    for posix, text in sources(root, SCOPE):
        if posix not in WRITERS:
            found += findings(posix, text, STAGE_WRITES, "outside the run service; hold the lease of "
                              "RunService::claim_stage (src/app/run/run_service.hpp)")
    return sorted(found)


def main(argv):
    root = project_root(argv)
    found = violations(root)
    return report(found, f"stage writers: {len(found)} outside the run service in {root}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
