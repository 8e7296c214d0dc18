#!/usr/bin/env python3
"""The short table of scripts/bench.sh: reads the results folder of one run and
prints, for every figure, the goal and whether it is met; with --write-doc the
generated part of docs/performance.md (between its two marker lines) is replaced
by the same table, the detail tables and the machine the figures came from.

    bench/summarize.py RESULTS_DIR [--write-doc docs/performance.md [--write-readme README.md]]

RESULTS_DIR holds what bench.sh wrote: tracelog.json, dataserver.json, daemon.json
and pipeline.json (Google Benchmark JSON), compare.json (PeerCompare),
gateway.txt, gateway_line.txt and gateway_flood.txt (GatewayLatency's,
GatewayLineBench's and GatewayFloodBench's lines),
channels.json (bench/channel_memory.py), idle_clients.json (bench/idle_clients.py),
tls_handshake.json (bench/TlsHandshakeBench.cpp, Google Benchmark JSON),
machine.json, load.txt and keys.txt (what `telvor --check` says of the keys the
benchmarks set). bench.sh runs every step and exits with status 1 when
one failed; a failed step's file may be missing or incomplete. A figure missing
from tracelog.json, dataserver.json, daemon.json or pipeline.json (or the whole file
missing) gives a "missing" row, or a "FAILED" one with the benchmark's error when it
stopped with one. compare.json and idle_clients.json give a "missing" row for a
figure they lack or a file that is not there or cannot be read; gateway.txt,
gateway_line.txt, gateway_flood.txt and channels.json give rows only for what
they hold.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from summary_sections import (channels, daemon, dataserver, gateway, gateway_flood,  # noqa: E402
                              load_json, pipeline, trace_log, Table)
from summary_peers import idle_clients, mark_unread, peers, tls_handshakes, unread_keys  # noqa: E402

BEGIN = "<!-- bench.sh --write-doc: from here on the text is generated -->"
END = "<!-- bench.sh --write-doc: end of the generated text -->"
# The README's short table of the goals' rows.
GOALS_BEGIN = "<!-- bench.sh --write-doc: the goals from here on -->"
GOALS_END = "<!-- bench.sh --write-doc: end of the goals -->"


def replace_between(path, begin, end, text):
    """Puts text between the marker lines of the file; False when they are missing."""
    with open(path) as f:
        doc = f.read()
    if begin not in doc or end not in doc:
        print("%s has no generated part (marker lines missing)" % path, file=sys.stderr)
        return False
    head, rest = doc.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(path, "w") as f:
        f.write(head + begin + "\n" + text + end + tail)
    return True

def summarize(results):
    t = Table()
    details = []
    noisy = []
    trace_log(t, details, noisy, results)
    dataserver(t, details, noisy, results)
    daemon(t, details, noisy, results)
    pipeline(t, details, results)
    peers(t, details, results)
    tls_handshakes(t, results)
    gateway(t, details, results)
    gateway_flood(t, details, results)
    channels(t, details, results)
    idle_clients(t, details, results)
    mark_unread(t, unread_keys(results))
    return t, details, noisy


def machine_text(results):
    m = load_json(os.path.join(results, "machine.json")) or {}
    lines = []
    for key, label in (("cpu", "CPU"), ("cpus", "CPUs the benchmarks could use"), ("os", "System"),
                       ("kernel", "Kernel"), ("compiler", "Compiler"), ("build", "Build"),
                       ("libraries", "Libraries"), ("commit", "Source"), ("date", "Date"),
                       ("duration", "Duration of the run")):
        if m.get(key):
            lines.append("- %s: %s" % (label, m[key]))
    try:
        with open(os.path.join(results, "load.txt")) as f:
            loads = [l.split() for l in f.read().strip().splitlines() if l.strip()]
    except OSError:
        loads = []
    if loads:
        lines.append("- Load average (1 min) before each step: " +
                     ", ".join("%s %s" % (l[0], l[1]) for l in loads if len(l) >= 2))
        timed = [l for l in loads if len(l) >= 3]
        steps = ["%s %d s" % (a[0], int(b[2]) - int(a[2])) for a, b in zip(timed, timed[1:])]
        if steps:
            lines.append("- Time of each step: " + ", ".join(steps) + " (the build before them: %s s)" % timed[0][2])
    return "\n".join(lines), loads


def main():
    p = argparse.ArgumentParser(description="Summarize a bench.sh run.")
    p.add_argument("results")
    p.add_argument("--write-doc", metavar="FILE")
    p.add_argument("--write-readme", metavar="FILE", help="with --write-doc: the goals' rows into this file too")
    args = p.parse_args()
    table, details, noisy = summarize(args.results)
    machine, loads = machine_text(args.results)
    busy = [l for l in loads if len(l) >= 2 and float(l[1]) >= 1.0]
    print(table.text())
    if noisy:
        print("\nNoisy (coefficient of variation above 10 %%): %s" % ", ".join(noisy))
    if busy:
        print("The machine was not idle: load average of 1 or more before %s." % ", ".join(l[0] for l in busy))
    if not args.write_doc:
        return 0

    parts = ["", "## Figures", "", table.markdown(), ""]
    notes = []
    if busy:
        notes.append("The machine was not otherwise idle during this run (a load average of 1 or more before: %s); "
                     "every figure is the median of repeated runs, and each ratio compares runs made close "
                     "together (for the data server's answers, repetitions interleaved in random order)." % ", ".join(l[0] for l in busy))
    if noisy:
        notes.append("These runs varied by more than 10 %% between repetitions, a sign that other work on the "
                     "machine interfered; their ratios are the least certain: %s." % ", ".join(noisy))
    unread = unread_keys(args.results)
    if unread:
        notes.append("This daemon does not read the keys %s (`telvor --check` says so): the rows that set "
                     "them measured the default, and are marked." % ", ".join(sorted(unread)))
    if notes:
        parts += ["\n\n".join(notes), ""]
    for title, body in details:
        parts += ["### " + title, "", body, ""]
    parts += ["### The machine", "", machine, "", ""]
    if not replace_between(args.write_doc, BEGIN, END, "\n".join(parts)):
        return 1
    print("\nwrote the figures into %s" % args.write_doc)
    if args.write_readme:
        goals = Table()
        goals.rows = [r for r in table.rows if r[0].startswith("goal: ")]
        date = (load_json(os.path.join(args.results, "machine.json")) or {}).get("date", "")
        if not replace_between(args.write_readme, GOALS_BEGIN, GOALS_END,
                               "\n%s\n\n(run of %s)\n\n" % (goals.markdown(), date)):
            return 1
        print("wrote the goals into %s" % args.write_readme)
    return 0


if __name__ == "__main__":
    sys.exit(main())
