#!/usr/bin/env python3
"""Compiles each source file of the shipped programs with clang for the MinGW-w64 target, syntax only,
with clang's thread-safety analysis as errors: every lock annotation (common/ThreadAnnotations.h) is
checked, the order of ACQUIRED_AFTER included. The flags come from the build's compile_commands.json;
the C++ library headers are the cross compiler's own.

    python3 scripts/thread-safety-check.py <build-dir> [<source-dir>]
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# The folders whose sources ship (build/bin); the rest is test equipment.
PRODUCT_FOLDERS = ("agent", "service", "common", "tools/canclient", "tools/tavrodiag")
TARGET = "x86_64-w64-mingw32"
CHECK_FLAGS = ["-Wno-everything", "-Wthread-safety", "-Wthread-safety-beta",
               "-Werror=thread-safety", "-Werror=thread-safety-beta"]


def cxx_include_dirs(compiler):
    """The system include folders of the cross compiler, in its order."""
    result = subprocess.run([compiler, "-E", "-x", "c++", "-", "-v"], input="", capture_output=True, text=True)
    dirs, inside = [], False
    for line in result.stderr.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside:
            dirs.append(os.path.normpath(line.strip()))
    return dirs


def expanded(arguments, directory):
    """The arguments with each response file (@file, as CMake writes the include folders) read in."""
    result = []
    for arg in arguments:
        if arg.startswith("@"):
            with open(os.path.join(directory, arg[1:])) as f:
                result += shlex.split(f.read())
        else:
            result.append(arg)
    return result


def kept_flags(arguments):
    """Defines, include folders and the language standard of a compile command."""
    kept, i = [], 1
    while i < len(arguments):
        arg = arguments[i]
        if arg in ("-D", "-I", "-isystem", "-include"):
            kept += [arg, arguments[i + 1]]
            i += 2
            continue
        if arg.startswith(("-D", "-I", "-std=")):
            kept.append(arg)
        i += 1
    return kept


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    source = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), ".."))
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)

    product = [os.path.join(source, folder) + os.sep for folder in PRODUCT_FOLDERS]
    jobs, seen = [], set()
    for entry in commands:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if not path.endswith(".cpp") or path in seen or not any(path.startswith(p) for p in product):
            continue
        seen.add(path)
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        jobs.append((path, entry["directory"], expanded(arguments, entry["directory"])))
    if not jobs:
        print("thread-safety: no product sources in compile_commands.json", file=sys.stderr)
        return 1

    system = []
    for folder in cxx_include_dirs(jobs[0][2][0]):
        system += ["-isystem", folder]
    base = ["clang++", "--target=" + TARGET, "-fsyntax-only", "-nostdinc++", "-nostdinc"]
    resource = subprocess.run(["clang++", "-print-resource-dir"], capture_output=True, text=True).stdout.strip()
    base += ["-isystem", os.path.join(resource, "include")] + system + CHECK_FLAGS

    def check(job):
        path, directory, arguments = job
        run = subprocess.run(base + kept_flags(arguments) + [path], cwd=directory, capture_output=True, text=True)
        return path, run.returncode, run.stdout + run.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=2) as pool:
        for path, rc, output in pool.map(check, jobs):
            if rc != 0:
                failed += 1
                print(output, end="", file=sys.stderr)
    print("thread-safety: %d of %d product sources checked clean" % (len(jobs) - failed, len(jobs)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
