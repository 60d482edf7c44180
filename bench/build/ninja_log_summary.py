#!/usr/bin/env python3
"""Where a build's time went, from the .ninja_log files of its folders (one per build folder, in the order
they were built): the steps' summed time (on a machine whose cores are given to the build alone, about its
processor time), the wall span, the time during which fewer steps ran than the build was given cores, and
the heaviest steps.

    python3 bench/build/ninja_log_summary.py [--cores 2] [--top 10] build/test/.ninja_log build/fuzz/.ninja_log

Read a log of one clean build: a later incremental build appends its steps and only the newest entry of
each output is kept.
"""

import argparse
import sys


def read_steps(path):
    """The log's steps, one per command: ninja writes a line per output, with the command's hash."""
    newest = {}
    with open(path, encoding="utf-8") as log:
        header = log.readline()
        if not header.startswith("# ninja log"):
            sys.exit(f"{path}: not a ninja log")
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                continue
            start, end, _, output, command = fields
            newest[output] = (int(start), int(end), command)
    steps = {}
    for output, (start, end, command) in newest.items():
        key = (start, end, command)
        steps.setdefault(key, []).append(output)
    return [(start / 1000.0, end / 1000.0, sorted(outputs)) for (start, end, _), outputs in steps.items()]


def kind(outputs):
    name = outputs[0]
    if name.endswith((".o", ".gch", ".pch")):
        return "compile"
    if name.endswith(".a"):
        return "archive"
    if "." not in name.rsplit("/", 1)[-1] or name.endswith(".so"):
        return "link"
    return "other"


def under_cores(steps, cores):
    """Seconds of the span during which fewer than `cores` steps ran."""
    events = sorted([(s, 1) for s, _, _ in steps] + [(e, -1) for _, e, _ in steps])
    running, last, idle = 0, None, 0.0
    for at, change in events:
        if last is not None and running < cores:
            idle += at - last
        running += change
        last = at
    return idle


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--top", type=int, default=10)
    parser.add_argument("logs", nargs="+")
    args = parser.parse_args()
    every = []
    for path in args.logs:
        steps = read_steps(path)
        if not steps:
            print(f"{path}: no steps")
            continue
        total = sum(e - s for s, e, _ in steps)
        span = max(e for _, e, _ in steps) - min(s for s, _, _ in steps)
        by_kind = {}
        for s, e, outputs in steps:
            by_kind[kind(outputs)] = by_kind.get(kind(outputs), 0.0) + (e - s)
        kinds = ", ".join(f"{k} {v:.0f} s" for k, v in sorted(by_kind.items(), key=lambda kv: -kv[1]))
        print(f"{path}: {len(steps)} steps, {total:.0f} s of steps ({kinds}); span {span:.0f} s, "
              f"{under_cores(steps, args.cores):.0f} s of it with fewer than {args.cores} steps running")
        every += [(e - s, path, outputs[0]) for s, e, outputs in steps]
    print(f"heaviest {args.top} steps:")
    for seconds, path, output in sorted(every, reverse=True)[: args.top]:
        print(f"  {seconds:7.1f} s  {output}")


if __name__ == "__main__":
    main()
