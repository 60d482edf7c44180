#!/usr/bin/env python3
"""A run reads the settings once, as it begins; what it goes by after that comes from its plan.

The run service's files (src/app/run/*.cpp) read the published settings (SettingsService::current(), its
config_source(), the snapshot's model configuration or file tree), load the registry (its load_registry
hook, config::load_registry) or ask a model fact of a configuration source (the vision strategy, a context
window, an output limit) only in the functions that begin a run or answer about the next one, listed in
BEGINNERS; everywhere else the run's plan answers (src/app/run/run_plan.hpp). An alias of the settings
(`auto& s = deps_.settings;`) counts as the settings.

    scripts/check-run-readings.py [project root]     exit 0 when clean, 1 with one line per violation
"""

import re
import sys

from housecheck import line_of, project_root, report, sources

SCOPE = ("src/app/run",)
# The functions that begin a run, or answer about the next one, and the readings they share.
BEGINNERS = {
    "start_run", "retry", "llm_configured",
    "settings_reading", "registry_of", "plan_run",
}
READS = [
    (r"\bconfig_source\s*\(", "reads the settings' model configuration"),
    (r"->\s*current\s*\(\s*\)\s*->\s*config(?:_file)?\b", "reads the settings' model configuration"),
    (r"(?:\.|->)\s*config\s*->\s*(?:registry|file_registry)\b", "reads the settings' model registry"),
    (r"\bload_registry\s*\(", "loads the model registry"),
    (r"\bsettings_reading\s*\(", "takes a reading of the settings"),
    (r"\b(?:resolve_vision_strategy|try_get_context_window_for|get_context_window_for|resolve_max_output_tokens"
     r"|snapshot_of)\s*\(", "asks the model configuration"),
]
# A name bound to the settings service: `auto& s = deps_.settings;`, `const auto settings = deps.settings`.
ALIAS = re.compile(r"\b(?:auto|std::shared_ptr<[^;=]*SettingsService[^;=]*>)\s*[&*]?\s*(\w+)\s*=\s*[\w.>-]*settings\b\s*;")
HEADER = re.compile(r"([A-Za-z_~]\w*(?:\s*::\s*[A-Za-z_~]\w*)*)\s*\(")


def functions(text):
    """(start, end, name) of every function at namespace scope, its head included; the name is the last
    part of the qualified name before the first parameter list of its head."""
    out = []
    depth = 0
    transparent = []  # True for a namespace or extern block
    head_start = 0
    body = None
    for i, c in enumerate(text):
        if c == "{":
            if body is None and not any(not t for t in transparent):
                head = text[head_start:i]
                if re.search(r"\bnamespace\b[^(){};]*$", head) or 'extern "C"' in head:
                    transparent.append(True)
                    head_start = i + 1
                    continue
                found = HEADER.search(head)
                name = re.split(r"\s*::\s*", found.group(1))[-1] if found else ""
                body = (head_start, name, depth)
            transparent.append(False)
            depth += 1
        elif c == "}":
            if transparent:
                was = transparent.pop()
                if was:
                    head_start = i + 1
                    continue
            depth -= 1
            if body is not None and depth == body[2]:
                out.append((body[0], i, body[1]))
                body = None
                head_start = i + 1
        elif c == ";" and body is None and not any(not t for t in transparent):
            head_start = i + 1
    return out


def violations(root):
    root = root.resolve()
    found = []
    for posix, text in sources(root, SCOPE):
        if not posix.endswith(".cpp"):
            continue
        reads = [(re.compile(p), what) for p, what in READS]
        for alias in set(ALIAS.findall(text)):
            reads.append((re.compile(r"\b" + re.escape(alias) + r"\s*->\s*(?:current|config_source)\s*\("),
                          "reads the settings through an alias"))
        bodies = functions(text)
        for pattern, what in reads:
            for match in pattern.finditer(text):
                inside = next((name for start, end, name in bodies if start < match.start() < end), None)
                if inside in BEGINNERS:
                    continue
                where = f"in {inside}" if inside else "outside a function"
                found.append(f"{posix}:{line_of(text, match.start())}: {what} {where}; a run goes by its plan "
                             "(run_plan.hpp), read once where it begins")
    return sorted(set(found))


def main(argv):
    root = project_root(argv)
    found = violations(root)
    return report(found, f"run readings: {len(found)} after a run began in {root}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
