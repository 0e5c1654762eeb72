#!/usr/bin/env python3
"""Runs the compiler's front end alone (-fsyntax-only) over every C++ file of
a configured build folder, as its compile_commands.json gives them, several
at a time. Warnings that the build makes errors fail here too, and so does
clang's lock analysis, which runs in the front end: no code is generated and
nothing is linked.

    syntax_check.py BUILD_DIR [JOBS]

Exit status 0 when every file passes, 1 otherwise (each failure's output is
printed), 2 on a bad call."""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def front_end_only(argv):
    out, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c":
            continue
        else:
            out.append(arg)
    return out + ["-fsyntax-only"]


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) == 3 else os.cpu_count() or 1
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = [e for e in json.load(f) if e["file"].endswith(".cc")]
    if not entries:
        print(f"syntax_check: no C++ file in {build}/compile_commands.json", file=sys.stderr)
        return 2

    def check(entry):
        argv = entry.get("arguments") or shlex.split(entry["command"])
        run = subprocess.run(front_end_only(argv), cwd=entry["directory"],
                             capture_output=True, text=True)
        return entry["file"], run.returncode, run.stdout + run.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, rc, output in pool.map(check, entries):
            if rc != 0 or output.strip():
                print(output, end="", file=sys.stderr)
            if rc != 0:
                failed += 1
                print(f"syntax_check: {path} failed", file=sys.stderr)
    print(f"syntax_check: {len(entries) - failed} of {len(entries)} files pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
