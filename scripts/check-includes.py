#!/usr/bin/env python3
"""The engine's folders include only folders below their own.

Every #include "<folder>/..." in the product code of stream/ (tests, *_test.cpp,
are free) must name its own folder or one of a lower level in ORDER below;
two folders of one level include neither each other. stream/testing holds the
tests' support and is never included by product code. A new folder of stream/
gets its place in ORDER before it builds.

    python3 scripts/check-includes.py [repository-top]
"""
import os
import re
import sys

# From the bottom up: a folder may include the folders of the levels before its own.
ORDER = [
    ["common"],                  # records and helpers several layers share (log text, status lines, ...)
    ["platform", "fec"],         # thin layers over Linux libraries; the fountain code
    ["ui", "transport"],         # the overlay's UI engine; media sockets, reassembly, input datagrams
    ["connectivity", "media"],   # service, control relay and TURN; decoder, renderer, audio, input
    ["session", "overlay"],      # the session object and its pipelines; the overlay
    ["main"],                    # the entry, command line, event loop and session window
]
TEST_ONLY = "testing"
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')


def is_test(name):
    return name.endswith(("_test.cpp", "_test.cc"))


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    stream = os.path.join(top, "stream")
    level = {folder: i for i, folders in enumerate(ORDER) for folder in folders}
    faults = []
    for folder in sorted(os.listdir(stream)):
        if not os.path.isdir(os.path.join(stream, folder)):
            continue
        if folder == TEST_ONLY:
            continue
        if folder not in level:
            faults.append(f"stream/{folder}: a folder with no place in the order of scripts/check-includes.py")
            continue
        for dirpath, _, files in os.walk(os.path.join(stream, folder)):
            for name in sorted(files):
                if not name.endswith(SOURCES) or is_test(name):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, top)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target == folder:
                            continue
                        if target == TEST_ONLY:
                            faults.append(f"{rel}:{number}: product code includes test support: {line.strip()}")
                        elif target not in level:
                            if os.path.isdir(os.path.join(stream, target)):
                                faults.append(f"{rel}:{number}: stream/{target} has no place in the order")
                        elif level[target] >= level[folder]:
                            faults.append(f"{rel}:{number}: {folder} (level {level[folder]}) includes "
                                          f"{target} (level {level[target]}): {line.strip()}")
    if faults:
        print("check-includes: a folder of stream/ includes one at or above its own level:", file=sys.stderr)
        for fault in faults:
            print("  " + fault, file=sys.stderr)
        print("  order, bottom up: " + " < ".join("/".join(f) for f in ORDER), file=sys.stderr)
        return 1
    print("check-includes: stream/ includes point down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
