#!/usr/bin/env python3
"""The machine a benchmark run's figures came from, as JSON for bench/summarize.py.

    bench/machine_info.py OUT.json BUILD_DIR SOURCE_DIR ELAPSED_SECONDS

CPU model and count (with a cgroup CPU quota, if any), Debian release, kernel, the
build's compiler, the versions of the libraries that weigh on the figures, the
commit, the date and how long scripts/bench.sh took.
"""
import json
import os
import re
import subprocess
import sys

LIBRARIES = ("libsqlite3-0", "libmodbus5", "libbenchmark1debian")


def run(top, *cmd):
    """A command's standard output, stripped; empty when it cannot run."""
    try:
        return subprocess.run(cmd, capture_output=True, text=True, cwd=top).stdout.strip()
    except OSError:
        return ""


def cpu_text(lscpu):
    model = re.search(r"Model name:\s*(.*)", lscpu)
    virt = re.search(r"Hypervisor vendor:\s*(.*)", lscpu)
    return (model.group(1) if model else "?") + (" (virtual machine, %s)" % virt.group(1) if virt else "")


def cpus_text(lscpu):
    cpus = re.search(r"^CPU\(s\):\s*(\d+)", lscpu, re.M)
    quota = ""
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            q = f.read().split()
        if q[0] != "max":
            quota = ", a quota of %.1f CPUs" % (int(q[0]) / int(q[1]))
    except OSError:
        pass
    return "%s online%s" % (cpus.group(1) if cpus else os.cpu_count(), quota)


def compiler_text(top, build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cxx = re.search(r"CMAKE_CXX_COMPILER:\w+=(.*)", f.read()).group(1)
    lines = run(top, cxx, "--version").splitlines()
    return lines[0] if lines else cxx


def libraries_text(top):
    arch = run(top, "dpkg", "--print-architecture")
    libs = []
    for pkg in LIBRARIES:
        v = run(top, "dpkg-query", "-W", "-f=${Version}", "%s:%s" % (pkg, arch))
        if v:
            libs.append("%s %s" % (pkg, v))
    return ", ".join(libs)


def commit_text(top):
    commit = run(top, "git", "rev-parse", "--short", "HEAD")
    if run(top, "git", "status", "--porcelain", "--untracked-files=no"):
        commit += " with uncommitted changes"
    return commit


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    out, build, top, elapsed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    lscpu = run(top, "lscpu")
    with open("/etc/debian_version") as f:
        debian = f.read().strip()
    info = {
        "cpu": cpu_text(lscpu),
        "cpus": cpus_text(lscpu),
        "os": "Debian " + debian,
        "kernel": run(top, "uname", "-r"),
        "compiler": compiler_text(top, build),
        "build": "RelWithDebInfo (-O2 -g), host build",
        "libraries": libraries_text(top),
        "commit": commit_text(top),
        "date": run(top, "date", "-u", "+%Y-%m-%d %H:%M UTC"),
        "duration": "%d min %d s (scripts/bench.sh, build included)" % (elapsed // 60, elapsed % 60),
    }
    with open(out, "w") as f:
        json.dump(info, f, indent=1)


if __name__ == "__main__":
    main()
