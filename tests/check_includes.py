#!/usr/bin/env python3
"""Keeps every folder of ours to the folders it may include.

Every quoted #include names a file by its path from the project root (the one
include path of ours), and the folder of the including file decides which of our
folders that path may lie in. An include that names no file of the tree, or one
that reaches into a folder the table does not allow, fails the check, with the
file, the line and the rule broken.

    check_includes.py ROOT        checks the tree at ROOT; exit 0 when it keeps the table
    check_includes.py --self-test checks the checker on small trees of its own
"""
import os
import re
import sys
import tempfile

# The folder of an including file (the longest that matches), and the folders of
# ours it may include from. Each folder may include its own files.
ALLOWED = {
    "protocol": [],
    "zqPub": [],
    "database": ["zqPub"],
    "gateway/tls": ["protocol", "zqPub"],
    "gateway/io": ["gateway/tls", "protocol", "zqPub"],
    "gateway/channel": ["gateway/io", "gateway/tls", "protocol", "zqPub"],
    "gateway/bridge": ["gateway/channel", "gateway/io", "protocol", "zqPub"],
    "gateway/rtu": ["gateway/channel", "gateway/io", "protocol", "zqPub"],
    "gateway/dataserver": ["gateway/channel", "gateway/io", "protocol", "zqPub", "database"],
    "gateway": ["gateway/channel", "gateway/io", "gateway/tls", "gateway/bridge", "gateway/rtu",
                "gateway/dataserver", "protocol", "zqPub", "database"],
    "query": ["protocol"],
}
# The folders whose code may include anything of ours: they test, measure and
# attack the rest.
ANYTHING = ["tests", "bench", "fuzz"]
# Headers made by the build, not in the tree, and who may include them.
GENERATED = {"TelvorVersion.h": ["gateway", "query"]}
SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SKIP_DIRS = {".git"}


def folder_of(path):
    """The table's folder for a path from the root, or None when the table has none."""
    parts = os.path.dirname(path).split("/")
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in ALLOWED or name in ANYTHING:
            return name
    return None


def sources(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for f in files:
            if SOURCE.search(f):
                yield os.path.relpath(os.path.join(top, f), root)


def check(root):
    faults = []
    for path in sorted(sources(root)):
        mine = folder_of(path)
        if mine is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                where = "%s:%d: \"%s\"" % (path, number, target)
                if target in GENERATED:
                    if mine not in GENERATED[target]:
                        faults.append("%s: a generated header only %s may include" % (where, ", ".join(GENERATED[target])))
                    continue
                if not os.path.isfile(os.path.join(root, target)):
                    faults.append("%s: no such file from the project root (includes are root-relative)" % where)
                    continue
                theirs = folder_of(target)
                if mine in ANYTHING or theirs == mine:
                    continue
                if theirs is None or theirs not in ALLOWED[mine]:
                    allowed = ", ".join(ALLOWED[mine]) or "nothing of ours"
                    faults.append("%s: %s/ may include %s, not %s/" % (where, mine, allowed, theirs))
    return faults


def self_test():
    cases = [
        # (files: path -> text, faults expected)
        ({"protocol/A.h": "", "gateway/io/B.h": '#include "protocol/A.h"\n'}, 0),
        ({"protocol/A.h": '#include "gateway/io/B.h"\n', "gateway/io/B.h": ""}, 1),
        ({"gateway/io/B.h": '#include "gateway/channel/C.h"\n', "gateway/channel/C.h": ""}, 1),
        ({"query/Q.cpp": '#include "gateway/rtu/R.h"\n', "gateway/rtu/R.h": ""}, 1),
        ({"query/Q.cpp": '#include "Q.h"\n', "query/Q.h": ""}, 1),
        ({"tests/T.cpp": '#include "gateway/rtu/R.h"\n', "gateway/rtu/R.h": ""}, 0),
        ({"gateway/Telvor.cpp": '#include "TelvorVersion.h"\n'}, 0),
        ({"query/Q.cpp": '#include "TelvorVersion.h"\n'}, 0),
        ({"protocol/P.h": '#include "TelvorVersion.h"\n'}, 1),
    ]
    failed = 0
    for files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            got = check(root)
            if len(got) != expected:
                failed += 1
                print("self-test: %s gave %d faults, expected %d: %s" % (sorted(files), len(got), expected, got))
    return failed


def main():
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(1 if self_test() else 0)
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    print("%d includes out of place" % len(faults))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
