#!/usr/bin/env python3
"""Checks that Windows programs load on the oldest Windows they support.

Reads the import table of each given .exe or .dll with `objdump -p` and compares every imported
DLL and function with an allow-list of what that Windows has. A DLL the list does not name, or a
function the list does not name under its DLL, is reported, and the exit status is 1: Windows
refuses to start a program whose import table names a function that its DLLs lack.

  check_imports.py --allow windows7_imports.txt [--objdump PROG] FILE...

Where a folder is given, its .exe and .dll files are checked. The allow-list is plain text: a
"[name.dll]" line opens a DLL's section, each further line names one function of it, "#" starts a
comment. DLL names compare without case (as Windows loads them), function names exactly.
"""

import argparse
import os
import re
import subprocess
import sys


def read_allow_list(path):
    allowed = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            section = re.fullmatch(r"\[([^\]\s]+)\]", line)
            if section:
                current = allowed.setdefault(section.group(1).lower(), set())
                continue
            if current is None or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_@?$]*", line):
                raise ValueError(f"{path}:{number}: not a function name in a DLL's section: {raw!r}")
            current.add(line)
    return allowed


def read_imports(path, objdump):
    """{dll: set of function names} of the file's import table; ordinal imports as "#<n>"."""
    run = subprocess.run([objdump, "-p", path], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{objdump} -p {path}: {run.stderr.strip()}")
    imports = {}
    delay_imports = False
    dll = None
    inside = False
    for line in run.stdout.splitlines():
        # "Entry d 0000000000000000 00000000 Delay Import Directory": this reader does not follow
        # delay-loaded imports, so a file with any is refused rather than passed unread.
        entry = re.match(r"Entry d ([0-9a-fA-F]+) ([0-9a-fA-F]+) Delay Import Directory", line)
        if entry and int(entry.group(2), 16) != 0:
            delay_imports = True
        if line.startswith("The Import Tables"):
            inside = True
            continue
        if not inside:
            continue
        if line and not line[0].isspace():
            break  # the next table of objdump's output
        name = re.match(r"\s+DLL Name: (\S+)", line)
        if name:
            dll = name.group(1)
            imports.setdefault(dll, set())
            continue
        function = re.match(r"\s+[0-9a-fA-F]+\s+(\d+)\s+(\S+)\s*$", line)
        if function and dll is not None:
            imports[dll].add(function.group(2))
            continue
        ordinal = re.match(r"\s+[0-9a-fA-F]+\s+(\d+)\s*$", line)
        if ordinal and dll is not None:
            imports[dll].add("#" + ordinal.group(1))
    if delay_imports:
        raise RuntimeError(f"{path}: has delay-loaded imports, which this check does not read")
    if not inside:
        raise RuntimeError(f"{path}: objdump shows no import table")
    return imports


def check(path, allowed, objdump):
    """The problems of one file, one text each."""
    problems = []
    for dll, functions in sorted(read_imports(path, objdump).items()):
        known = allowed.get(dll.lower())
        if known is None:
            problems.append(f"{dll} (the whole DLL; imports {', '.join(sorted(functions))})")
            continue
        for function in sorted(functions - known):
            problems.append(f"{dll}!{function}")
    return problems


def files_of(arguments):
    for argument in arguments:
        if os.path.isdir(argument):
            for name in sorted(os.listdir(argument)):
                if name.lower().endswith((".exe", ".dll")):
                    yield os.path.join(argument, name)
        else:
            yield argument


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--allow", required=True, help="the allow-list")
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    parser.add_argument("files", nargs="+", help=".exe and .dll files, or folders of them")
    options = parser.parse_args()

    allowed = read_allow_list(options.allow)
    files = list(files_of(options.files))
    if not files:
        print("check_imports: no .exe or .dll file to check", file=sys.stderr)
        return 2
    failed = False
    for path in files:
        problems = check(path, allowed, options.objdump)
        name = os.path.basename(path)
        if problems:
            failed = True
            print(f"{name}: imports what Windows 7 SP1 does not have "
                  f"(or {os.path.basename(options.allow)} does not list yet):")
            for problem in problems:
                print(f"  {problem}")
        else:
            print(f"{name}: ok")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, RuntimeError, ValueError) as error:
        print(f"check_imports: {error}", file=sys.stderr)
        sys.exit(2)
