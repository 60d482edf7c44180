#!/usr/bin/env python3
"""The run stage is written only by the run service.

The stage of the one execution (idle, running, finalizing) lives in the shared signals (src/core/signals.*,
where its operations are defined). The run service (src/app/run/run_service.*) is its one writer: its own
runs claim and release it, and a run that is not its own (the session refine, a plugin's chat) holds a
lease the service lends (RunService::claim_stage). No other file under src/, shell/, bench/ or fuzz/ moves
the stage, by its operations or by a write of its fields under the signals' lock. Tests set the stage the
case needs and may write it.

    scripts/check-stage-writers.py [project root]     exit 0 when clean, 1 with one line per violation
"""

import re
import sys
from pathlib import Path

from housecheck import line_of, project_root, report, sources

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
]


def violations(root):
    root = root.resolve()
    found = []
    for posix, text in sources(root, SCOPE):
        if posix in WRITERS:
            continue
        for pattern, what in STAGE_WRITES:
            for match in pattern.finditer(text):
                found.append(f"{posix}:{line_of(text, match.start())}: {what} outside the run service; "
                             "hold the lease of RunService::claim_stage (src/app/run/run_service.hpp)")
    return sorted(found)


def main(argv):
    root = project_root(argv)
    found = violations(root)
    return report(found, f"stage writers: {len(found)} outside the run service in {root}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
